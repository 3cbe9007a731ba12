// Paths holding a NUL byte, sent to the real worker as JSON ("\u0000" is valid JSON) or left
// in its files: such a path names no file, so it is refused the way the system refuses it
// ("Invalid argument (os error 22)") and never cut short at the NUL: nothing is created,
// scanned, excluded, watched or quarantined through the shorter path.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/json.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/service.h"
#include "testkit/testkit.h"

namespace quenvor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEinval = "Invalid argument (os error 22)";

// A JSON string literal of a path with "\u0000" between `before` and `after` (the test's
// temporary paths need no other escape).
std::string json_path_with_nul(const fs::path& before, std::string_view after) {
  return "\"" + before.string() + "\\u0000" + std::string(after) + "\"";
}

class NulPaths : public ::testing::Test {
 protected:
  void start_service() {
    service_.emplace(ServiceProcess::start(data_dir_, tmp_.path()));
    ASSERT_TRUE(service_->wait_ready()) << service_->stderr_text();
  }

  ServiceStatus status() { return service_->status(); }

  // Scans `folder` and waits for the one threat in it.
  Threat detect_in(const fs::path& folder) {
    auto body =
        to_json_compact(Action{actions::StartScan{ScanRequest{ScanKind::Custom, {folder}}}});
    auto started = service_->action(body.value());
    EXPECT_EQ(started.status, 200) << started.body;
    const ServiceStatus s = service_->wait_for_scan_end();
    EXPECT_TRUE(s.scan && s.scan->state == "completed");
    EXPECT_EQ(s.threats.size(), 1u);
    return s.threats.empty() ? Threat{} : s.threats.front();
  }

  testkit::TempDir tmp_;
  fs::path data_dir_ = tmp_.path() / "data";
  fs::path home_ = tmp_.path() / "home";
  std::optional<ServiceProcess> service_;
};

TEST_F(NulPaths, ActionsRefuseThemAndTouchNothing) {
  fs::create_directories(home_ / "sub");
  const fs::path sample = home_ / "sample.com";
  testkit::write_file(sample, testkit::antivirus_test_file());
  start_service();

  const Threat threat = detect_in(home_);
  const std::string id = threat.id.to_string();
  auto quarantined = service_->action(R"({"action":"quarantine","id":")" + id + "\"}");
  ASSERT_EQ(quarantined.status, 200) << quarantined.body;
  const std::size_t history_before = status().history.size();

  // A second detection in a folder of its own, for the custom scan below to find if it were
  // cut short at the NUL.
  testkit::write_file(home_ / "sub" / "again.com", testkit::antivirus_test_file());

  const std::string config_json = to_json_compact(status().config).value();
  auto with_list = [&](const char* key, const std::string& list) {
    // The live configuration with one list replaced.
    std::string text = config_json;
    const std::string marker = "\"" + std::string(key) + "\":[";
    const auto at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << key;
    const auto end = text.find(']', at);
    text.replace(at, end - at + 1, marker + list + "]");
    return R"({"action":"save_config","config":)" + text + "}";
  };

  struct Case {
    const char* what;
    std::string body;
    std::string refusal = kEinval;
  } cases[] = {
      {"restore destination", R"({"action":"restore","id":")" + id + R"(","destination":)" +
                                  json_path_with_nul(home_ / "x", ".com") + "}"},
      {"restore destination, NUL in a folder",
       R"({"action":"restore","id":")" + id + R"(","destination":)" +
           json_path_with_nul(home_ / "sub", "/x.com") + "}"},
      {"custom scan path", R"({"action":"start_scan","request":{"kind":"custom","paths":[)" +
                               json_path_with_nul(home_ / "sub", "/nonexistent") + "]}}"},
      // A refused setting is named, the NUL written as an escape.
      {"exclusion", with_list("exclusions", json_path_with_nul("/tmp", "")),
       std::string("Could not use exclusion /tmp\\0: ") + kEinval},
      {"watch folder", with_list("watch_paths", json_path_with_nul(home_, "")),
       "Could not use monitored folder " + home_.string() + "\\0: " + kEinval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = service_->action(c.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.body, c.refusal);
  }

  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "x")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "sub" / "x.com")));
  const ServiceStatus s = status();
  EXPECT_EQ(s.history.size(), history_before) << "no scan ran";
  EXPECT_EQ(s.scan->state, "completed");
  EXPECT_EQ(s.threats.size(), 1u);
  EXPECT_EQ(to_json_compact(s.config).value(), config_json) << "the configuration is unchanged";
  EXPECT_EQ(s.threats.front().status, "quarantined");
}

// config.json is read at start: a NUL path there stops the start like any other invalid
// setting, instead of excluding (or watching) the shorter path.
TEST_F(NulPaths, ConfigFileWithOneStopsTheStart) {
  fs::create_directories(home_);
  for (const char* key : {"exclusions", "watch_paths"}) {
    SCOPED_TRACE(key);
    fs::remove_all(data_dir_);
    fs::create_directories(data_dir_);
    fs::permissions(data_dir_, fs::perms::owner_all);
    std::string config = R"({"protection_enabled":true,"watch_paths":[],"exclusions":[],)"
                         R"("allowed_hashes":[],"max_file_bytes":65536})";
    const std::string marker = "\"" + std::string(key) + "\":[";
    config.insert(config.find(marker) + marker.size(), json_path_with_nul(home_, ""));
    testkit::write_file(data_dir_ / "config.json", config);

    ServiceProcess service = ServiceProcess::start(data_dir_, tmp_.path());
    auto exit = service.process().wait_for_exit(60s);
    ASSERT_TRUE(exit) << "the worker kept running";
    EXPECT_TRUE(exit->exited_with(1));
    const std::string setting = std::string(key) == "exclusions" ? "exclusion" : "monitored folder";
    EXPECT_NE(service.stderr_text().find("Error: Could not use " + setting + " " + home_.string() +
                                         "\\0: " + kEinval + "\n"),
              std::string::npos)
        << service.stderr_text();
    EXPECT_FALSE(fs::exists(data_dir_ / "service.json"));
  }
}

// state.json is read at start: a pending threat whose path holds NUL is never quarantined
// through the shorter path, even when the file there has the detected content.
TEST_F(NulPaths, SavedThreatWithOneIsNotQuarantinedThroughTheShorterPath) {
  fs::create_directories(home_);
  const fs::path victim = home_ / "victim";
  testkit::write_file(victim, testkit::antivirus_test_file());
  start_service();
  const Threat detected = detect_in(home_);
  ASSERT_EQ(service_->shutdown().status, 202);
  ASSERT_TRUE(service_->process().wait_for_exit(60s));

  // The saved threat now names "victim<NUL>.com"; the file "victim" still has its content.
  auto saved = read_json_file<Saved>(data_dir_ / "state.json");
  ASSERT_TRUE(saved && saved->threats.size() == 1);
  saved->threats.front().path = victim.string() + std::string(1, '\0') + ".com";
  ASSERT_TRUE(write_json_file(data_dir_ / "state.json", *saved));
  start_service();

  auto reply =
      service_->action(R"({"action":"quarantine","id":")" + detected.id.to_string() + "\"}");
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(reply.body, kEinval);
  EXPECT_EQ(testkit::read_file(victim), testkit::antivirus_test_file());
  const ServiceStatus s = status();
  EXPECT_TRUE(s.quarantine.empty());
  EXPECT_EQ(s.threats.front().status, "pending");
}

}  // namespace
}  // namespace quenvor::e2e
