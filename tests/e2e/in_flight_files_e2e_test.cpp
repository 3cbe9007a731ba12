// The worker's own files in a watched folder: the file that quarantine moves aside
// (".quenvor-hold-<id>/sample.hold") and a restore's temporary file are never reported as
// threats, even on a machine so slow that the monitor gets to them before they are gone; a
// user's folder that merely looks like a hold folder is watched and scanned like any other.
// Sizes and deadlines are chosen for a slow or busy machine (the file's size from what this
// machine measures, minutes for an action), so the test holds beside the rest of the suite.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quenvor/json.h"
#include "quenvor/records.h"
#include "quenvor/uuid.h"
#include "support/cpu_throttle.h"
#include "support/process.h"
#include "support/service.h"
#include "support/watching_worker.h"
#include "testkit/testkit.h"

namespace quenvor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Upper bounds only, for a slow or busy machine: a sanitizer build beside the rest of the suite.
constexpr auto kSettle = 120s;
// A throttled worker quarantines and restores a large file in seconds when the machine is
// quiet, in minutes when it is busy.
constexpr auto kActionDeadline = 5min;
// A changed file is checked once it has been quiet this long; a staged file that lives longer
// than this plus a margin is one the monitor can reach.
constexpr auto kWindowNeeded = 600ms + 400ms;
// The detected file's size in the first round, and the most. How long the staged file lives
// (moved aside, read back and verified) grows with its size and with the machine's load: each
// further round takes the size that the last round's measure says gives twice the window. A
// busy machine is done in the first round, with a small file (some 0.8 s for the first size
// in a sanitizer build on a quiet machine).
constexpr std::size_t kFirstRoundBytes = 32u << 20;
constexpr std::size_t kMostBytes = 256u << 20;
constexpr int kRounds = 4;

// The antivirus test string followed by zeros: detected by the test-string check, and cheap
// for the rules. `salt` makes each file's hash its own.
std::string large_detected_file(std::size_t size, int salt) {
  std::string content = testkit::antivirus_test_file();
  content.resize(size, '\0');
  content.back() = static_cast<char>(salt);
  return content;
}

// Polls `present` every 2 ms on a thread of its own and keeps the longest unbroken span in
// which it held.
class Sighting {
 public:
  explicit Sighting(std::function<bool()> present) {
    thread_ = std::thread([this, present = std::move(present)] {
      std::optional<Clock::time_point> since;
      while (!done_.load()) {
        const auto now = Clock::now();
        if (present()) {
          if (!since) since = now;
          longest_ = std::max(longest_, now - *since);
        } else {
          since.reset();
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Sighting() { end(); }
  // Stops watching; the longest span seen.
  Clock::duration end() {
    if (thread_.joinable()) {
      done_.store(true);
      thread_.join();
    }
    return longest_;
  }

 private:
  std::atomic<bool> done_{false};
  Clock::duration longest_{};
  std::thread thread_;
};

std::int64_t ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class InFlightFilesE2E : public WatchingWorkerTest {
 protected:
  void configure(Config& config) override { config.max_file_bytes = 256u << 20; }

  void start() {
    ASSERT_NO_FATAL_FAILURE(WatchingWorkerTest::start());
    ASSERT_TRUE(monitor_caught_up());
  }

  void TearDown() override {
    if (!service_) return;
    service_->shutdown();
    auto ended = service_->process().wait_for_exit(30s);
    EXPECT_TRUE(ended && ended->exited_with(0)) << service_->stderr_text();
  }

  static std::optional<Threat> pending_at(const ServiceStatus& s, const fs::path& path) {
    for (const auto& threat : s.threats) {
      if (threat.status == "pending" && threat.path == fs::weakly_canonical(path)) return threat;
    }
    return std::nullopt;
  }
  static bool caught_up(const ServiceStatus& s) {
    return s.monitoring.health == Health::Healthy && s.monitoring.queue_depth == 0 &&
           s.monitoring.workers_active == 0 && !s.monitoring.recovery_in_progress;
  }
  // Waits until the monitor has caught up; a failure shows the monitoring record last read.
  ::testing::AssertionResult monitor_caught_up() {
    ServiceStatus last;
    if (wait_until([&] { return caught_up(last = status()); }, kSettle))
      return ::testing::AssertionSuccess();
    auto text = to_json_compact(last.monitoring);
    return ::testing::AssertionFailure()
           << "the monitor has not caught up: " << (text ? *text : std::string("?"));
  }

  // Writes `content` into the watched folder and waits until the monitor reports it.
  std::optional<Threat> detected(const fs::path& file, const std::string& content) {
    testkit::write_file(file, content);
    std::optional<Threat> found;
    EXPECT_TRUE(
        wait_until([&] { return (found = pending_at(status(), file)).has_value(); }, kSettle))
        << "not detected: " << file;
    return found;
  }

  // Waits until the monitor has dealt with every change made so far: a test file written now
  // is reported (it is checked no earlier than the changes before it), then nothing is queued,
  // checked or reconciled any more.
  void wait_caught_up() {
    const fs::path marker = watched_ / ("marker-" + std::to_string(++markers_) + ".txt");
    ASSERT_TRUE(detected(marker, testkit::antivirus_test_file()));
    ASSERT_TRUE(monitor_caught_up());
  }

  // Every threat the worker reported at a file of its own.
  static std::vector<fs::path> own_files_reported(const ServiceStatus& s) {
    std::vector<fs::path> found;
    for (const auto& threat : s.threats) {
      for (const auto& part : threat.path) {
        const std::string name = part.string();
        if (name.starts_with(".quenvor-hold-") || name.starts_with(".quenvor-restore-"))
          found.push_back(threat.path);
      }
    }
    return found;
  }

  int markers_ = 0;
};

TEST_F(InFlightFilesE2E, QuarantineAndRestoreOnASlowWorkerReportNoFileOfTheirOwn) {
  start();
  const fs::path watched = fs::canonical(watched_);

  // Quarantine on a worker held to a fifth of a core, until the staged file has lived long
  // enough for the monitor to reach it.
  std::optional<Threat> quarantined;
  Clock::duration staged_for{};
  std::size_t size = kFirstRoundBytes;
  int round = 0;
  while (round < kRounds) {
    ++round;
    auto threat = detected(watched_ / ("large-" + std::to_string(round) + ".bin"),
                           large_detected_file(size, round));
    ASSERT_TRUE(threat);
    ASSERT_TRUE(monitor_caught_up());
    const fs::path staged = watched / (".quenvor-hold-" + threat->id.to_string()) / "sample.hold";
    Sighting sighting([&] {
      struct stat st {};
      return ::lstat(staged.c_str(), &st) == 0;
    });
    {
      CpuThrottle throttle(service_->process().pid(), 80ms, 20ms);
      auto reply = service_->action(*to_json_compact(Action{actions::Quarantine{threat->id}}),
                                    kActionDeadline);
      ASSERT_EQ(reply.status, 200) << reply.body;
    }
    staged_for = sighting.end();
    RecordProperty("staged_ms_round_" + std::to_string(round),
                   std::to_string(size >> 20) + " MiB: " + std::to_string(ms(staged_for)));
    wait_caught_up();
    EXPECT_EQ(own_files_reported(status()), std::vector<fs::path>{})
        << "round " << round << ": the staged file lived " << ms(staged_for) << " ms";
    quarantined = threat;
    if (staged_for >= kWindowNeeded || size == kMostBytes) break;
    // Twice the window, from this round's measure (four times the size when it was not seen).
    const double scale = staged_for > Clock::duration::zero()
                             ? 2.0 * std::chrono::duration<double>(kWindowNeeded).count() /
                                   std::chrono::duration<double>(staged_for).count()
                             : 4.0;
    size = std::min(kMostBytes,
                    static_cast<std::size_t>(static_cast<double>(size) * std::max(scale, 1.5)));
  }
  ASSERT_GE(staged_for, kWindowNeeded)
      << "the staged file never lived long enough for the monitor to reach it (last "
      << ms(staged_for) << " ms, " << round << " rounds); the test proved nothing";

  // Restore into the watched folder, the same way. Its temporary file is reachable only while
  // it is flushed to disk, which a throttle cannot stretch (a stopped worker's monitor is
  // stopped too): on a fast disk it never is, so this part only shows that nothing of the
  // service's own is reported and that the restored file is found again.
  const fs::path destination = watched_ / "restored.bin";
  {
    CpuThrottle throttle(service_->process().pid(), 80ms, 20ms);
    auto reply = service_->action(
        *to_json_compact(Action{actions::Restore{quarantined->id, destination}}), kActionDeadline);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  EXPECT_TRUE(wait_until([&] { return pending_at(status(), destination).has_value(); }, kSettle))
      << "the restored file was not found again";
  wait_caught_up();
  EXPECT_EQ(own_files_reported(status()), std::vector<fs::path>{});
}

TEST_F(InFlightFilesE2E, ALookAlikeHoldFolderIsWatchedAndScanned) {
  const auto look_alike = [] { return ".quenvor-hold-" + Uuid::new_v4().to_string(); };
  // One there before the start: found by the first reconciliation pass, which walks it.
  const fs::path before_start = watched_ / look_alike() / "sample.hold";
  fs::create_directories(before_start.parent_path());
  testkit::write_file(before_start, testkit::antivirus_test_file());
  start();
  EXPECT_TRUE(wait_until([&] { return pending_at(status(), before_start).has_value(); }, kSettle))
      << "not found by reconciliation";
  // One made while the worker runs: found through its own change events.
  const fs::path made_now = watched_ / look_alike() / "sample.hold";
  fs::create_directories(made_now.parent_path());
  EXPECT_TRUE(detected(made_now, testkit::antivirus_test_file()));

  // A custom scan of the watched folder walks into both.
  ASSERT_TRUE(monitor_caught_up());
  auto started = service_->action(
      *to_json_compact(Action{actions::StartScan{ScanRequest{ScanKind::Custom, {watched_}}}}));
  ASSERT_EQ(started.status, 200) << started.body;
  const ServiceStatus scanned = service_->wait_for_scan_end();
  ASSERT_TRUE(scanned.scan);
  EXPECT_EQ(scanned.scan->state, "completed");
  EXPECT_EQ(scanned.scan->total_files, 2u);
  EXPECT_EQ(scanned.scan->threats, 2u);
}

}  // namespace
}  // namespace quenvor::e2e
