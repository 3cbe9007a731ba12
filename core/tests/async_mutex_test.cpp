#include "quenvor/async_mutex.h"

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace quenvor {
namespace {

namespace asio = boost::asio;

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndHoldAcrossAwaits) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> log;
  auto worker = [&](int id) -> asio::awaitable<void> {
    auto guard = co_await mutex.async_lock(asio::use_awaitable);
    log.push_back("in " + std::to_string(id));
    asio::steady_timer timer(io, std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);  // still held while suspended
    log.push_back("out " + std::to_string(id));
  };
  for (int i = 0; i < 4; ++i) asio::co_spawn(io, worker(i), asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"in 0", "out 0", "in 1", "out 1", "in 2", "out 2",
                                           "in 3", "out 3"}));
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, TryLockNeverOvertakesTheQueue) {
  asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.owns_lock());
  // The waiter keeps its guard until the test lets go, so the lock cannot be free in
  // between whatever thread the grant runs on.
  std::promise<AsyncMutex::Guard> granted;
  mutex.async_lock([&](AsyncMutex::Guard g) { granted.set_value(std::move(g)); });
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  held.unlock();
  // Handed to the waiter, not free in between.
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  io.run();
  // The callback had no executor of its own; it runs on the system executor.
  auto grant = granted.get_future();
  ASSERT_EQ(grant.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  AsyncMutex::Guard guard = grant.get();
  EXPECT_TRUE(guard.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  guard.unlock();
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, AGrantDroppedUnrunPassesTheLockOn) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  {
    asio::io_context doomed;
    asio::co_spawn(
        doomed,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.async_lock(asio::use_awaitable);
        },
        asio::detached);
    doomed.run_one();  // the coroutine starts and queues for the lock
    held.unlock();     // grant posted to `doomed`, which is destroyed before running it
  }
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

}  // namespace
}  // namespace quenvor
