// The file monitor inside a real worker: changed files in a watched folder become pending
// threats in the status, missed changes are found by reconciliation, and protection switches
// watching off and on.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quenvor/config.h"
#include "quenvor/records.h"
#include "support/process.h"
#include "support/service.h"
#include "testkit/testkit.h"

namespace quenvor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a change may take to be seen before the test gives up: generous, since a sanitizer
// build on a busy machine is slow; a passing wait ends as soon as the change is seen.
constexpr auto kSettle = 60s;

class MonitorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = tmp_.path() / "data";
    watched_ = tmp_.path() / "watched";
    fs::create_directories(data_dir_);
    fs::create_directories(watched_);
    Config config = default_config();
    config.protection_enabled = true;
    config.watch_paths = {watched_};
    auto text = to_json_pretty(config);
    ASSERT_TRUE(text);
    testkit::write_file(data_dir_ / "config.json", *text);
  }

  void start() {
    service_.emplace(ServiceProcess::start(data_dir_, tmp_.path()));
    ASSERT_TRUE(service_->wait_ready()) << service_->stderr_text();
  }
  void stop() {
    service_->shutdown();
    auto ended = service_->process().wait_for_exit(30s);
    ASSERT_TRUE(ended && ended->exited_with(0)) << service_->stderr_text();
    service_.reset();
  }

  ServiceStatus status() { return service_->status(); }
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

  testkit::TempDir tmp_;
  fs::path data_dir_;
  fs::path watched_;
  std::optional<ServiceProcess> service_;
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

}  // namespace
}  // namespace quenvor::e2e
