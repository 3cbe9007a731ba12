// The monitor's jobs on the blocking pool: a result, a throw and a job the pool never ran
// all end, and each end wakes the coordinator.
#include "monitor/blocking_job.h"

#include <chrono>
#include <stdexcept>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace quenvor {
namespace {

using namespace std::chrono_literals;

TEST(BlockingJob, EndsWithTheResultOrNothingAndWakesTheReceiver) {
  boost::asio::thread_pool pool(2);
  auto [sender, receiver] = make_path_change_channel();

  BlockingJob<int> answer(
      pool.get_executor(), [] { return 42; }, receiver.waker());
  EXPECT_EQ(answer.take(), 42);
  EXPECT_TRUE(answer.finished());

  BlockingJob<int> thrower(
      pool.get_executor(), []() -> int { throw std::runtime_error("boom"); }, receiver.waker());
  EXPECT_EQ(thrower.take(), std::nullopt);

  // The ends woke the receiver: its wait returns long before the deadline.
  const auto start = std::chrono::steady_clock::now();
  receiver.wait_until(start + 10min);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
  pool.join();
}

TEST(BlockingJob, AJobThePoolDropsUnrunEndsWithoutAResult) {
  auto [sender, receiver] = make_path_change_channel();
  std::optional<BlockingJob<int>> job;
  {
    boost::asio::thread_pool pool(1);
    pool.stop();  // queued work is dropped, never run
    job.emplace(
        pool.get_executor(), [] { return 1; }, receiver.waker());
  }
  EXPECT_TRUE(job->finished());
  EXPECT_EQ(job->take(), std::nullopt);
}

}  // namespace
}  // namespace quenvor
