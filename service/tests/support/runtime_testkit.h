// Helpers for the runtime tests: a state directory in a temporary folder, a blocking pool,
// a loaded RuntimeState, threats and scan reports to seed it with, and waiting with a deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "quenvor/config.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/scanner.h"
#include "runtime/runtime_operations.h"
#include "runtime/runtime_state.h"
#include "testkit/testkit.h"

namespace quenvor::runtime_testkit {

namespace fs = std::filesystem;

// Polls until pred holds; false after the deadline.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A configuration that does not depend on the test user's home folder.
inline Config plain_config() {
  Config config = default_config();
  config.watch_paths.clear();
  return config;
}

// A temporary folder with a state directory "state" inside and a blocking pool.
struct RuntimeFixture {
  testkit::TempDir tmp;
  fs::path state_dir = tmp.path() / "state";
  boost::asio::thread_pool pool;

  explicit RuntimeFixture(std::size_t threads = 4) : pool(threads) {
    fs::create_directories(state_dir);
  }
  ~RuntimeFixture() { pool.join(); }

  void write_config(const Config& config) {
    auto written = write_json_file(state_dir / "config.json", config);
    if (!written) throw std::runtime_error(written.error().message());
  }
  void write_saved(const Saved& saved) {
    auto written = write_json_file(state_dir / "state.json", saved);
    if (!written) throw std::runtime_error(written.error().message());
  }

  Result<std::shared_ptr<RuntimeState>> try_load() {
    return load_runtime_state(state_dir, pool.get_executor());
  }
  std::shared_ptr<RuntimeState> load() {
    auto state = try_load();
    if (!state) throw std::runtime_error("load failed: " + state.error().message());
    return *state;
  }
};

inline Threat make_threat(const fs::path& path, std::string sha256,
                          std::string status = "pending") {
  Threat threat;
  threat.id = Uuid::new_v4();
  threat.path = path;
  threat.sha256 = std::move(sha256);
  threat.size = 68;
  threat.detected_at = DateTime::now();
  threat.findings = {Finding{"Test", "sha256", Severity::High, "A test finding."}};
  threat.status = std::move(status);
  return threat;
}

inline ScanOutcome detected(Threat threat) {
  return ScanOutcome{ScanOutcome::Detected{std::move(threat)}};
}
inline ScanOutcome clean() { return ScanOutcome{ScanOutcome::Clean{std::string(64, '0'), 1}}; }

inline ScanProgress finished_report(std::string state = "completed") {
  ScanProgress report;
  report.id = Uuid::new_v4();
  report.kind = ScanKind::Custom;
  report.state = std::move(state);
  report.total_files = 0;
  report.started_at = DateTime::now();
  report.finished_at = DateTime::now();
  return report;
}

// A signature database text with one SHA-256 entry.
inline std::string database_text(std::uint64_t version, const std::string& published_at) {
  return "{\"version\":" + std::to_string(version) + ",\"published_at\":\"" + published_at +
         "\",\"signatures\":[{\"sha256\":\"" + std::string(64, 'a') +
         "\",\"name\":\"Test.Entry\",\"severity\":\"high\",\"description\":\"A test entry.\"}]}";
}

}  // namespace quenvor::runtime_testkit
