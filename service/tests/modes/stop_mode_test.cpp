// The stop mode against lock files held by the test itself (a second open of a lock file
// conflicts like another process).
#include "modes/stop_mode.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "modes/lock_files.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "testkit/testkit.h"

namespace quenvor {
namespace {

using namespace std::chrono_literals;

// Returns the opened and locked LockFile, which keeps the lock for as long as it lives; EXPECT is
// used because gtest's ASSERT can only be used in functions returning void.
LockFile hold(const std::filesystem::path& path) {
  auto lock = open_lock_file(path);
  EXPECT_TRUE(lock);
  EXPECT_TRUE(lock->try_lock());
  return std::move(*lock);
}

// Each call draws a new v4 id, so two records made one after another never name the same
// supervisor.
SupervisionStatus supervisor_record() {
  SupervisionStatus status;
  status.id = Uuid::new_v4();
  status.pid = 4242;
  status.state = "running";
  status.updated_at = DateTime::now();
  return status;
}

TEST(StopMode, NothingRunningStopsAtOnceAndWritesNothing) {
  testkit::TempDir dir;
  testing::internal::CaptureStdout();
  const auto began = std::chrono::steady_clock::now();
  // The directory is empty: no lock is held and there is no supervisor record.
  auto result = run_stop(dir.path());
  const auto took = std::chrono::steady_clock::now() - began;
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(out, "Quenvor protection service stopped.\n");
  // Both locks are free on the first check, so the stop mode returns without waiting.
  EXPECT_LT(took, 1s) << "the first pass finds both locks free";
  // With no supervisor holding its lock, no stop request is written at all.
  EXPECT_FALSE(std::filesystem::exists(dir / "supervisor-stop.json"));
}

TEST(StopMode, RunningSupervisorGetsAStopRequestWithItsId) {
  testkit::TempDir dir;
  const auto status = supervisor_record();
  ASSERT_TRUE(write_json_file(dir / "supervisor.json", status));
  // Held in an optional so the test can release the lock mid-test by resetting it.
  auto supervisor = std::make_optional(hold(dir / "supervisor.lock"));

  testing::internal::CaptureStdout();
  // run_stop blocks until the supervisor lock is free, so it runs on another thread while this one
  // plays the supervisor.
  auto stopping = std::async(std::launch::async, [&] { return run_stop(dir.path()); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls every 10 ms for up to 10 s until the stop mode has written its request.
  while (!std::filesystem::exists(dir / "supervisor-stop.json") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // After the request is written the stop mode must still be waiting, because the lock is still
  // held.
  EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout)
      << "the stop mode waits while the supervisor holds its lock";
  // Destroying the LockFile releases the lock, which lets run_stop finish.
  supervisor.reset();  // the supervisor ends
  auto result = stopping.get();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(out, "Quenvor protection service stopped.\n");
  // The request file holds the id as a JSON string, quotes included, and no other text.
  EXPECT_EQ(testkit::read_file(dir / "supervisor-stop.json"), "\"" + status.id.to_string() + "\"");
}

// A supervisor that has just taken its lock may not yet have replaced the last run's record: the
// request first names the old id, then the id of the record the running supervisor writes.
TEST(StopMode, ASupervisorThatWritesItsRecordLateGetsARequestWithItsOwnId) {
  testkit::TempDir dir;
  const auto last_run = supervisor_record();
  ASSERT_TRUE(write_json_file(dir / "supervisor.json", last_run));
  auto supervisor = std::make_optional(hold(dir / "supervisor.lock"));

  testing::internal::CaptureStdout();
  auto stopping = std::async(std::launch::async, [&] { return run_stop(dir.path()); });
  // An absent file reads as an empty string, so a wait for a named id keeps polling instead of
  // failing.
  const auto request = [&] {
    return std::filesystem::exists(dir / "supervisor-stop.json")
               ? testkit::read_file(dir / "supervisor-stop.json")
               : std::string();
  };
  const auto named = [](const SupervisionStatus& s) { return "\"" + s.id.to_string() + "\""; };
  const auto wait_for_request = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (request() != text && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return request() == text;
  };
  // While only the old record exists, the request names the old id.
  EXPECT_TRUE(wait_for_request(named(last_run)));
  const auto this_run = supervisor_record();
  // Replacing the record while the lock is still held makes the stop mode read it again and
  // rewrite the request with the new id.
  ASSERT_TRUE(write_json_file(dir / "supervisor.json", this_run));
  EXPECT_TRUE(wait_for_request(named(this_run))) << request();
  supervisor.reset();
  auto result = stopping.get();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(out, "Quenvor protection service stopped.\n");
}

TEST(StopMode, SupervisorWithoutReadableRecordFailsAtOnce) {
  testkit::TempDir dir;
  auto supervisor = hold(dir / "supervisor.lock");
  struct Case {
    const char* name;
    std::string content;  // empty: no file
  } cases[] = {{"missing", ""}, {"malformed", "{\"id\":"}, {"wrong shape", "\"running\""}};
  for (const auto& c : cases) {
    // The file is removed before each case; it is written again only when the content is
    // non-empty, so the "missing" case really has no file.
    std::filesystem::remove(dir / "supervisor.json");
    if (!c.content.empty()) testkit::write_file(dir / "supervisor.json", c.content);
    const auto began = std::chrono::steady_clock::now();
    auto result = run_stop(dir.path());
    EXPECT_FALSE(result) << c.name;
    // A held lock with no usable record ends in an error within a second instead of waiting out a
    // deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << c.name;
    // No request is written when no id could be read.
    EXPECT_FALSE(std::filesystem::exists(dir / "supervisor-stop.json")) << c.name;
  }
}

TEST(StopMode, LockProbeErrorsEndTheStopMode) {
  testkit::TempDir dir;
  // A directory at the lock path cannot be opened as a lock file, so the probe fails rather than
  // reporting Free or Busy.
  std::filesystem::create_directory(dir / "service.lock");
  auto result = run_stop(dir.path());
  ASSERT_FALSE(result) << "a lock that cannot be probed is neither free nor busy";
  auto probed = probe_lock(dir / "service.lock");
  ASSERT_FALSE(probed);
  // The stop mode passes on the probe's own error message rather than wrapping it in new text.
  EXPECT_EQ(result.error().message(), probed.error().message());
}

TEST(StopMode, WorkerThatNeverStopsEndsInTheDeadlineError) {
  testkit::TempDir dir;
  // A worker holds service.lock but service.json is missing, so the request cannot even be
  // sent: after 15 s the stop mode gives up.
  auto worker = hold(dir / "service.lock");
  // The wait is timed because the test checks the stop mode's deadline.
  const auto began = std::chrono::steady_clock::now();
  auto result = run_stop(dir.path());
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Service did not stop; inspect the running worker before updating");
  // The stop mode waits at least its 15 s deadline, and the 25 s upper bound leaves room for slow
  // machines.
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 25s);
}

}  // namespace
}  // namespace quenvor
