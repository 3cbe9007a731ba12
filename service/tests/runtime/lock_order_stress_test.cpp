// Many tasks at once on one runtime state: status snapshots, scans with pause and cancel,
// threat status changes, detections, configuration saves, engine swaps, vault listings and
// actions under the action lock. Every lock acquisition is checked against the lock order
// (a violation aborts), and the whole run must end well within its deadline.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/scan_runner.h"
#include "runtime/state_files.h"
#include "runtime/status_snapshot.h"
#include "support/runtime_testkit.h"

namespace quenvor {
namespace {

using namespace runtime_testkit;
namespace asio = boost::asio;

// How long the workers loop before stop is set; every counter checked at the end must rise above
// zero within this window.
constexpr auto kRunTime = std::chrono::seconds(3);
// The time allowed for all workers, io threads and any running scan to finish after stop. Going
// past it is treated as a deadlock and aborts the process instead of hanging the test binary.
constexpr auto kDeadline = std::chrono::seconds(120);

TEST(LockOrderStress, ConcurrentWorkFinishesWithoutDeadlock) {
  RuntimeFixture f(8);
  fs::create_directories(f.tmp / "tree" / "sub");
  // Forty small files, plus one more in a nested folder, give each started scan a tree to walk.
  for (int i = 0; i < 40; ++i)
    testkit::write_file(f.tmp / "tree" / ("f" + std::to_string(i)), "data " + std::to_string(i));
  testkit::write_file(f.tmp / "tree" / "sub" / "test.com", testkit::antivirus_test_file());
  auto state = f.load();
  // Twenty threats ensure the list is never empty when the status-change worker indexes it with
  // changes modulo its size; an empty list would make that a division by zero.
  for (int i = 0; i < 20; ++i)
    record_threat(*state,
                  detected(make_threat("/x/" + std::to_string(i), "h" + std::to_string(i))));

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> snapshots{0}, scans{0}, changes{0}, saves{0}, swaps{0}, actions{0};
  // Runs body on its own thread until stop is set and returns that thread's future. body is copied
  // in, but its captures are by reference, so state and the counters must outlive every future;
  // the wait on everything below covers that.
  auto until_stopped = [&](auto body) {
    return std::async(std::launch::async, [&stop, body]() mutable {
      while (!stop.load()) body();
    });
  };

  std::vector<std::future<void>> workers;
  for (int i = 0; i < 2; ++i) {
    workers.push_back(until_stopped([&] {
      auto status = status_snapshot(*state);
      // A failed ASSERT returns only from this call of the lambda; the failure is still recorded
      // and the loop carries on.
      ASSERT_TRUE(status.has_value()) << status.error().message();
      snapshots++;
    }));
  }
  workers.push_back(until_stopped([&] {
    // Only a start that returns true is counted, so scans counts launched scans, not attempts.
    if (start_scan(state, ScanRequest{ScanKind::Custom, {f.tmp / "tree"}})) scans++;
    set_scan_control(*state, kScanControlPaused);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    set_scan_control(*state, kScanControlRunning);
    // Cancels whenever the count is a multiple of three, for example 0, 3 or 6. A count that stays
    // the same after a refused start cancels again.
    if (scans % 3 == 0) cancel_active_scan(*state);
    // Waiting here lets this worker have at most one scan in flight before it tries the next
    // start.
    wait_until([&] { return !is_scan_running(*state); });
  }));
  workers.push_back(until_stopped([&] {
    Uuid id;
    {
      // The id is copied out and the state lock released before set_threat_status, so that call
      // never runs with the state mutex already held.
      auto data = state->lock_state();
      id = data->threats.at(changes % data->threats.size()).id;
    }
    // Odd counts set pending and even counts set allowed, so each round changes a listed threat's
    // status.
    set_threat_status(*state, id, changes % 2 ? "pending" : "allowed");
    // The paths cycle through fifty names under one hash, so later detections meet earlier ones
    // and the repeat checks run alongside the other workers.
    record_threat(*state, detected(make_threat("/y/" + std::to_string(changes % 50), "z")));
    record_threat(*state, clean());
    changes++;
  }));
  workers.push_back(until_stopped([&] {
    Config config;
    {
      auto data = state->lock_state();
      // The config is copied under the lock and the lock dropped before save_config, which must
      // take its own locks.
      config = data->config;
    }
    // Toggling the flag every round means each save writes a changed config.
    config.heuristics_enabled = !config.heuristics_enabled;
    ASSERT_TRUE(save_config(*state, config));
    ScanContext context = snapshot_scan_context(*state);
    // The context is read right after a save, while the swap worker keeps replacing the engine,
    // and it must still carry one.
    EXPECT_TRUE(context.engine);
    saves++;
  }));
  workers.push_back(until_stopped([&] {
    // The engine is replaced with itself, so the swap path runs under load while leaving the
    // database unchanged.
    state->replace_engine(state->engine());
    {
      // The vault lock is taken with no other lock held and released before log_activity.
      auto vault = state->lock_vault();
      ASSERT_TRUE(list_entries(*vault).has_value());
    }
    log_activity(*state, "info", "swap");
    swaps++;
  }));

  // Actions and scheduler-like work under the action lock on an asynchronous runtime.
  asio::io_context io;
  // Three coroutines compete for action_lock on two io threads. Each keeps the guard across a
  // timer await, so a waiting coroutine suspends in async_lock instead of blocking a thread.
  // Coroutine 0 saves config, and the others pause, resume and persist.
  auto action_loop = [&](int n) -> asio::awaitable<void> {
    while (!stop.load()) {
      auto guard = co_await state->action_lock.async_lock(asio::use_awaitable);
      if (n == 0) {
        Config config;
        {
          auto data = state->lock_state();
          config = data->config;
        }
        config.protection_enabled = !config.protection_enabled;
        save_config(*state, config);
      } else {
        set_scan_control(*state, kScanControlPaused);
        set_scan_control(*state, kScanControlRunning);
        persist_state(*state);
      }
      // The timer runs on the same io_context, so the code after the await resumes on one of the
      // two io threads.
      asio::steady_timer pause(io, std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);  // held across an await
      actions++;
    }
  };
  // Coroutine 0 takes the config branch; coroutines 1 and 2 take the scan-control and persist
  // branch.
  for (int n = 0; n < 3; ++n) asio::co_spawn(io, action_loop(n), asio::detached);
  std::vector<std::thread> io_threads;
  // io.run returns only when every coroutine has left its loop, which first needs stop to be set.
  for (int i = 0; i < 2; ++i) io_threads.emplace_back([&] { io.run(); });

  std::this_thread::sleep_for(kRunTime);
  stop = true;
  // The joins run on a separate thread, so the main thread can bound them with wait_for; a
  // deadlock would otherwise block get forever.
  auto everything = std::async(std::launch::async, [&] {
    for (auto& w : workers) w.get();
    for (auto& t : io_threads) t.join();
    // A scan started just before stop may still be running, so waiting for it lets the final
    // checks see settled state.
    wait_until([&] { return !is_scan_running(*state); });
  });
  if (everything.wait_for(kDeadline) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: the stress run did not finish within its deadline\n");
    // abort ends the whole process even though threads are stuck, which a failed expectation could
    // not do.
    std::abort();
  }
  everything.get();

  EXPECT_GT(snapshots.load(), 0u);
  EXPECT_GT(scans.load(), 0u);
  EXPECT_GT(changes.load(), 0u);
  EXPECT_GT(saves.load(), 0u);
  EXPECT_GT(swaps.load(), 0u);
  EXPECT_GT(actions.load(), 0u);
  auto data = state->lock_state();
  // The caps must hold after all the concurrent inserts, not only in single-threaded use.
  EXPECT_LE(data->threats.size(), kMaxThreats);
  EXPECT_LE(data->activity.size(), kMaxActivity);
  EXPECT_LE(data->history.size(), kMaxHistory);
}

}  // namespace
}  // namespace quenvor
