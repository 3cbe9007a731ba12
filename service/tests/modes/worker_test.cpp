// The worker run in this process: what it leaves behind on each way out, the interrupt watch
// that cannot be installed, and the service client against it.
#include "modes/worker.h"

#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "modes/lock_files.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/service_client.h"
#include "quenvor/state_dir.h"
#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the condition before the clock, so a condition that is already true succeeds even after
// the deadline has passed; polls every 20 ms, with a 60 s default deadline.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 60s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class WorkerInProcess : public ::testing::Test {
 protected:
  void start(WorkerOptions options = {}) {
    // Both thread counts are fixed and kept small, whatever the caller passes.
    options.runtime_threads = 2;
    options.blocking_threads = 4;
    done_ =
        std::async(std::launch::async, [this, options] { return run_worker(dir_, 0, options); });
    // Waits until the discovery file exists, or until run_worker has already returned.
    ASSERT_TRUE(wait_for([&] {
      return fs::exists(dir_ / "service.json") || done_.wait_for(0s) == std::future_status::ready;
    }));
    // gtest evaluates the streamed message only when the assertion fails, so done_.get() is called
    // only if the worker already ended, which prints its error.
    ASSERT_NE(done_.wait_for(0s), std::future_status::ready) << done_.get().error().chain();
  }

  Status finish() {
    // Waits up to 30 s for the worker's result.
    EXPECT_EQ(done_.wait_for(30s), std::future_status::ready);
    return done_.get();
  }

  // done_ is valid only until get() consumes it, so only a worker a test left running is asked to
  // shut down and then waited for.
  void TearDown() override {
    if (done_.valid()) {
      (void)request_worker_shutdown(dir_);
      done_.wait();
    }
  }

  testkit::TempDir tmp_;
  // Members initialize in declaration order, so tmp_ exists before this initializer creates the
  // private data directory inside it.
  fs::path dir_ = [this] {
    auto d = tmp_.path() / "data";
    EXPECT_TRUE(ensure_private_dir(d));
    return d;
  }();
  std::future<Status> done_;
};

TEST_F(WorkerInProcess, WithoutInterruptWatchItServesWarnsAndStopsOnRequest) {
  WorkerOptions options;
  // -1 is not a valid signal number, so installing the interrupt watch fails.
  options.interrupt_signals = {-1};  // cannot be watched
  start(options);
  // Still serving, not ended with status 0 at once.
  std::this_thread::sleep_for(200ms);
  // Even without an interrupt watch, the worker keeps serving instead of ending at once.
  EXPECT_NE(done_.wait_for(0s), std::future_status::ready);
  auto body = fetch_service_status(dir_, 10s);
  ASSERT_TRUE(body) << body.error().chain();
  auto status = from_json<ServiceStatus>(*body);
  ASSERT_TRUE(status);
  // The warning is the first activity entry.
  ASSERT_GE(status->activity.size(), 2u);
  EXPECT_EQ(status->activity[0].level, "warning");
  EXPECT_EQ(status->activity[0].message, kInterruptWatchFailedMessage);

  ASSERT_TRUE(request_worker_shutdown(dir_));
  auto result = finish();
  EXPECT_TRUE(result) << result.error().chain();
  // A clean shutdown removes the discovery file but keeps state.json, and releases the service
  // lock.
  EXPECT_FALSE(fs::exists(dir_ / "service.json"));
  EXPECT_TRUE(fs::exists(dir_ / "state.json"));
  EXPECT_EQ(probe_lock(dir_ / "service.lock").value(), LockState::Free);
}

TEST_F(WorkerInProcess, ClientRefusesAWrongTokenAndAStaleFile) {
  start();
  auto discovery = read_discovery_file(dir_);
  ASSERT_TRUE(discovery);
  // While the worker runs, its service lock is held.
  EXPECT_EQ(probe_lock(dir_ / "service.lock").value(), LockState::Busy);

  Discovery wrong = *discovery;
  // A token that differs from the worker's, written into the discovery file the client reads.
  wrong.token = std::string(64, '0');
  ASSERT_TRUE(write_json_file(dir_ / "service.json", wrong));
  auto refused = fetch_service_status(dir_, 10s);
  ASSERT_FALSE(refused);
  const std::string url = "http://127.0.0.1:" + std::to_string(discovery->port) + "/v1/status";
  // The worker answers with 401, and the error message never contains the real token.
  EXPECT_EQ(refused.error().message(),
            "HTTP status client error (401 Unauthorized) for url (" + url + ")");
  EXPECT_EQ(refused.error().message().find(discovery->token), std::string::npos);
  // The shutdown request uses the same token, so it is refused too.
  EXPECT_FALSE(request_worker_shutdown(dir_));

  // Restoring the real discovery file makes the shutdown request succeed.
  ASSERT_TRUE(write_json_file(dir_ / "service.json", *discovery));
  ASSERT_TRUE(request_worker_shutdown(dir_));
  ASSERT_TRUE(finish());

  // The file of a worker that is gone: nothing listens there any more.
  ASSERT_TRUE(write_json_file(dir_ / "service.json", *discovery));
  // The discovery file is back in place, but the worker is gone, so nothing listens on its port.
  auto stale = fetch_service_status(dir_, 10s);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "No Quenvor service of this user is listening on 127.0.0.1:" +
                                         std::to_string(discovery->port));
  EXPECT_FALSE(request_worker_shutdown(dir_));
}

TEST_F(WorkerInProcess, StartFailuresLeaveNoDiscoveryFileAndFreeTheLock) {
  // A port that is taken.
  testkit::LoopbackListener listener;
  // The port is taken by the listener, so the worker fails before it serves; it runs on this
  // thread because it does not block.
  auto taken = run_worker(dir_, listener.port());
  listener.close();
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("Address already in use"), std::string::npos)
      << taken.error().chain();
  EXPECT_FALSE(fs::exists(dir_ / "service.json"));
  // A failed start leaves no discovery file and frees the service lock.
  EXPECT_EQ(probe_lock(dir_ / "service.lock").value(), LockState::Free);

  // A lock held by another handle.
  auto held = open_lock_file(dir_ / "service.lock");
  // The lock is held through a second handle in this process.
  ASSERT_TRUE(held && held->try_lock());
  auto busy = run_worker(dir_, 0);
  ASSERT_FALSE(busy);
  // The message is fixed text, and the lock error is kept as its cause.
  EXPECT_EQ(busy.error().message(), "Another Quenvor service is already running");
  ASSERT_NE(busy.error().cause(), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "service.json"));
}

}  // namespace
}  // namespace quenvor
