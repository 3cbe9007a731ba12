// The file monitor inside a real worker: changed files in a watched folder become pending
// threats in the status, missed changes are found by reconciliation, and protection switches
// watching off and on.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/config.h"
#include "quenvor/records.h"
#include "support/process.h"
#include "support/service.h"
#include "support/tree_opens.h"
#include "support/watching_worker.h"
#include "testkit/testkit.h"

namespace quenvor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a change may take to be seen before the test gives up: generous, since a sanitizer
// build on a busy machine is slow; a passing wait ends as soon as the change is seen.
constexpr auto kSettle = 60s;

class MonitorE2E : public WatchingWorkerTest {
 protected:
  void stop() {
    service_->shutdown();
    auto ended = service_->process().wait_for_exit(30s);
    ASSERT_TRUE(ended && ended->exited_with(0)) << service_->stderr_text();
    service_.reset();
  }

  bool pending_threat_for(const ServiceStatus& s, const fs::path& path) {
    for (const auto& threat : s.threats) {
      if (threat.status == "pending" && threat.path == fs::canonical(path)) return true;
    }
    return false;
  }
  bool settled() {
    auto s = status();
    return s.monitoring.health == Health::Healthy && s.monitoring.queue_depth == 0;
  }
};

TEST_F(MonitorE2E, WrittenFilesAreJudgedOnceTheySettle) {
  start();
  ASSERT_TRUE(wait_until([&] { return settled(); }, 30s));
  auto first = status();
  EXPECT_TRUE(first.watcher_active);
  ASSERT_EQ(first.watched_roots.size(), 1u);
  EXPECT_EQ(first.watched_roots[0], fs::canonical(watched_));
  EXPECT_EQ(first.dropped_events, 0u);

  testkit::write_file(watched_ / "clean.txt", "an ordinary note");
  testkit::write_file(watched_ / "sample.com", testkit::antivirus_test_file());
  EXPECT_TRUE(
      wait_until([&] { return pending_threat_for(status(), watched_ / "sample.com"); }, kSettle));
  ASSERT_TRUE(wait_until([&] { return settled(); }, kSettle));
  EXPECT_EQ(status().threats.size(), 1u);  // the clean file is no threat

  // Written in many small appends: the settled file is judged.
  {
    std::ofstream out(watched_ / "slow.com", std::ios::binary);
    for (char c : testkit::antivirus_test_file()) {
      out.put(c).flush();
      std::this_thread::sleep_for(15ms);
    }
  }
  EXPECT_TRUE(
      wait_until([&] { return pending_threat_for(status(), watched_ / "slow.com"); }, kSettle));

  // A folder created after start is watched.
  fs::create_directories(watched_ / "later");
  testkit::write_file(watched_ / "later" / "inside.com", testkit::antivirus_test_file());
  EXPECT_TRUE(wait_until(
      [&] { return pending_threat_for(status(), watched_ / "later" / "inside.com"); }, kSettle));
  stop();
}

TEST_F(MonitorE2E, FileAddedWhileStoppedIsFoundAfterStart) {
  start();
  stop();
  testkit::write_file(watched_ / "while-stopped.com", testkit::antivirus_test_file());
  start();
  // Found by the first reconciliation pass, which then reports its completion.
  EXPECT_TRUE(wait_until(
      [&] {
        auto s = status();
        return pending_threat_for(s, watched_ / "while-stopped.com") &&
               s.monitoring.recovery_count == 1;
      },
      kSettle));
  stop();
}

TEST_F(MonitorE2E, AMissingWatchedFolderCostsNothingUntilItAppears) {
  // Many accounts lack ~/Desktop or ~/Downloads, both watched by default. While a watched
  // folder is missing, the retries of its registration (0.5, 1, 2, 4, 8, 16, then every 30 s)
  // look at that folder only: they neither walk the watched tree again to register it a
  // second time nor read its files, nor fill the activity list.
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 15; ++j)
      fs::create_directories(watched_ / ("d" + std::to_string(i)) / ("s" + std::to_string(j)));
    for (int k = 0; k < 10; ++k)
      testkit::write_file(
          watched_ / ("d" + std::to_string(i)) / ("file-" + std::to_string(k) + ".txt"),
          "plain text");
  }
  const fs::path missing = tmp_.path() / "missing";
  // The fixture's configuration (the build tree excluded), with another folder list.
  Config config = *from_json<Config>(read_text(data_dir_ / "config.json"));
  config.watch_paths = {watched_, missing};
  testkit::write_file(data_dir_ / "config.json", *to_json_pretty(config));
  auto lines = [](const ServiceStatus& s, std::string_view message) {
    return std::count_if(s.activity.begin(), s.activity.end(),
                         [&](const Activity& a) { return a.message == message; });
  };
  const std::string_view registered =
      "Native file monitoring registered; checking watched folders for missed changes.";
  const std::string_view unreadable =
      "A reconciliation folder could not be read. Recovery will retry.";

  start();
  const auto started = std::chrono::steady_clock::now();
  auto idle = [&](const ServiceStatus& s) {
    return s.monitoring.recovery_count >= 1 && !s.monitoring.recovery_in_progress &&
           s.monitoring.queue_depth == 0;
  };
  ASSERT_TRUE(wait_until([&] { return idle(status()); }, kSettle));
  const ServiceStatus before = status();
  EXPECT_TRUE(before.watcher_active);
  EXPECT_EQ(before.watched_roots, std::vector<fs::path>{fs::canonical(watched_)});
  // Every open of a watched folder or file from here on (scanned_total would also count the
  // executables of processes started elsewhere on the machine, which the worker checks too).
  TreeOpens opens(watched_);

  // Watch for 16 s from the start: the attempts after 3.5, 7.5 and 15.5 s fall within it
  // (lower bounds; a slower machine only moves them later, so at least the first two do).
  while (std::chrono::steady_clock::now() - started < 16s) std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(wait_until([&] { return idle(status()); }, kSettle));
  const ServiceStatus after = status();
  EXPECT_EQ(opens.folders_opened(), 0u) << "watched folders walked again";
  EXPECT_EQ(opens.files_opened(), 0u) << "watched files read again";
  EXPECT_TRUE(after.watcher_active);
  EXPECT_EQ(lines(after, registered), 1);
  EXPECT_EQ(lines(after, unreadable), 0);
  EXPECT_EQ(after.monitoring.recovery_count, before.monitoring.recovery_count);
  EXPECT_EQ(after.monitoring.scan_failures, 0u);
  // It names the folder it waits for.
  EXPECT_EQ(after.monitoring.last_error,
            "Some watched folders are unavailable; retrying automatically: " + missing.string() +
                ": No such file or directory (os error 2)");

  // The folder appears: the next attempt (at most 30 s later) watches it, and a file written
  // into it afterwards is found as any change is.
  fs::create_directories(missing);
  ASSERT_TRUE(wait_until([&] { return status().watched_roots.size() == 2; }, 2 * kSettle));
  testkit::write_file(missing / "sample.com", testkit::antivirus_test_file());
  EXPECT_TRUE(
      wait_until([&] { return pending_threat_for(status(), missing / "sample.com"); }, kSettle));
  EXPECT_EQ(lines(status(), registered), 2);
  stop();
}

TEST_F(MonitorE2E, AWatchedFolderMadeAnewAtItsPathIsWatched) {
  // The watched folder's parent is renamed and the same path made again: the path reads as
  // before, but the watches followed the old folder.
  const fs::path inbox = tmp_.path() / "parent" / "inbox";
  fs::create_directories(inbox);
  Config config = *from_json<Config>(read_text(data_dir_ / "config.json"));
  config.watch_paths = {inbox};
  testkit::write_file(data_dir_ / "config.json", *to_json_pretty(config));
  start();
  ASSERT_TRUE(wait_until([&] { return settled(); }, kSettle));

  fs::rename(tmp_.path() / "parent", tmp_.path() / "parent-old");
  fs::create_directories(inbox);
  testkit::write_file(inbox / "sample.com", testkit::antivirus_test_file());
  EXPECT_TRUE(
      wait_until([&] { return pending_threat_for(status(), inbox / "sample.com"); }, kSettle));
  const ServiceStatus s = status();
  EXPECT_TRUE(s.watcher_active);
  EXPECT_EQ(s.watched_roots, std::vector<fs::path>{fs::canonical(inbox)});

  // And a file written there later is seen as any change is.
  ASSERT_TRUE(wait_until([&] { return settled(); }, kSettle));
  testkit::write_file(inbox / "later.com", testkit::antivirus_test_file());
  EXPECT_TRUE(
      wait_until([&] { return pending_threat_for(status(), inbox / "later.com"); }, kSettle));
  stop();
}

TEST_F(MonitorE2E, ProtectionOffStopsMonitorScans) {
  start();
  ASSERT_TRUE(wait_until([&] { return settled(); }, 30s));
  ASSERT_LT(service_->action(R"({"action":"set_protection","enabled":false})").status, 300);
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = status();
        return !s.watcher_active && s.monitoring.health == Health::Disabled;
      },
      kSettle));
  testkit::write_file(watched_ / "unseen.com", testkit::antivirus_test_file());
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(pending_threat_for(status(), watched_ / "unseen.com"));

  ASSERT_LT(service_->action(R"({"action":"set_protection","enabled":true})").status, 300);
  EXPECT_TRUE(wait_until([&] { return status().watcher_active; }, kSettle));
  EXPECT_TRUE(
      wait_until([&] { return pending_threat_for(status(), watched_ / "unseen.com"); }, kSettle));
  stop();
}

// With protection on and no folder in the configuration (a first start where none of the
// default folders exists), nothing is watched: the status says why and what to do, until a
// folder is configured or protection is turned off. A configuration whose folders are all missing
// names them instead.
TEST_F(MonitorE2E, WithNoFolderToWatchTheStatusSaysWhy) {
  const std::string no_folder =
      "No folder is being watched: the configuration lists no folder to monitor. Add an "
      "existing folder under Monitored folders in Settings.";
  auto write_config = [&](std::vector<fs::path> folders) {
    Config config = default_config();
    config.protection_enabled = true;
    config.watch_paths = std::move(folders);
    config.exclusions = {fs::path(QUENVOR_BUILD_TREE)};
    testkit::write_file(data_dir_ / "config.json", *to_json_pretty(config));
  };
  auto degraded_with = [&](const std::string& reason) {
    auto s = status();
    return s.monitoring.health == Health::Degraded && s.monitoring.last_error == reason &&
           !s.watcher_active;
  };
  write_config({});
  start();
  ASSERT_TRUE(wait_until([&] { return degraded_with(no_folder); }, kSettle));

  // Protection off: nothing is to be watched, so the reason goes; it comes back with protection.
  for (bool enabled : {false, true}) {
    ASSERT_EQ(service_
                  ->action(std::string(R"({"action":"set_protection","enabled":)") +
                           (enabled ? "true" : "false") + "}")
                  .status,
              200);
    if (enabled) {
      EXPECT_TRUE(wait_until([&] { return degraded_with(no_folder); }, kSettle));
    } else {
      EXPECT_TRUE(wait_until(
          [&] {
            auto s = status();
            return s.monitoring.health == Health::Disabled && !s.monitoring.last_error;
          },
          kSettle))
          << status().monitoring.last_error.value_or("");
    }
  }

  // A folder is saved: it is watched, and the reason goes.
  Config config = status().config;
  config.watch_paths = {watched_};
  ASSERT_EQ(
      service_->action(R"({"action":"save_config","config":)" + *to_json_compact(config) + "}")
          .status,
      200);
  ASSERT_TRUE(wait_until([&] { return settled(); }, kSettle));
  EXPECT_EQ(status().monitoring.last_error, std::nullopt);
  stop();

  // Every configured folder missing: each is named.
  const fs::path missing = tmp_.path() / "missing";
  write_config({missing});
  start();
  EXPECT_TRUE(wait_until(
      [&] {
        return degraded_with("Some watched folders are unavailable; retrying automatically: " +
                             missing.string() + ": No such file or directory (os error 2)");
      },
      kSettle));
  stop();
}

}  // namespace
}  // namespace quenvor::e2e
