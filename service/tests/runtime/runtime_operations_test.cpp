#include "runtime/runtime_operations.h"

#include <gtest/gtest.h>

#include "runtime/state_files.h"
#include "support/runtime_testkit.h"

namespace quenvor {
namespace {

using namespace runtime_testkit;
using testkit::write_file;

const std::string kSha = std::string(64, 'c');

std::size_t warnings_logged(RuntimeState& state) {
  auto data = state.lock_state();
  std::size_t n = 0;
  for (const auto& a : data->activity) n += a.message == kThreatDetectedMessage;
  return n;
}

TEST(RecordThreat, CleanOutcomeIsCountedAndLogsNothing) {
  RuntimeFixture f;
  auto state = f.load();
  EXPECT_FALSE(record_threat(*state, clean()));
  auto data = state->lock_state();
  EXPECT_EQ(data->scanned_total, 1u);
  EXPECT_TRUE(data->threats.empty());
  EXPECT_TRUE(data->activity.empty());
}

TEST(RecordThreat, RepeatRules) {
  RuntimeFixture f;
  fs::create_directories(f.tmp / "real");
  write_file(f.tmp / "real" / "file.bin", "x");
  fs::create_directory_symlink(f.tmp / "real", f.tmp / "via-link");
  const fs::path file = f.tmp / "real" / "file.bin";

  struct Case {
    const char* name;
    fs::path first;
    std::string first_status;  // status given to the first threat before the second arrives
    fs::path second;
    bool second_added;
  };
  const Case cases[] = {
      {"same path while pending", file, "pending", file, false},
      {"same path written differently", file, "pending", f.tmp / "real//./file.bin/", false},
      {"same path after quarantine", file, "quarantined", file, true},
      {"same path after allow", file, "allowed", file, true},
      {"same content elsewhere", file, "pending", f.tmp / "other.bin", true},
      {"same file through a linked folder", file, "pending", f.tmp / "via-link" / "file.bin",
       false},
      {"deleted pending file, other spelling", f.tmp / "gone" / "file.bin", "pending",
       f.tmp / "via-link" / "file.bin", true},
      {"deleted pending file, equal path", f.tmp / "gone" / "file.bin", "pending",
       f.tmp / "gone//file.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = f.load();
    Threat first = make_threat(c.first, kSha);
    Uuid first_id = first.id;
    ASSERT_TRUE(record_threat(*state, detected(first)));
    if (c.first_status != "pending") {
      auto data = state->lock_state();
      data->threats[0].status = c.first_status;
    }
    EXPECT_EQ(record_threat(*state, detected(make_threat(c.second, kSha))), c.second_added);
    auto data_threats = [&] {
      auto data = state->lock_state();
      return std::make_pair(data->threats, data->scanned_total);
    }();
    EXPECT_EQ(data_threats.second, 2u);
    EXPECT_EQ(data_threats.first.size(), c.second_added ? 2u : 1u);
    EXPECT_EQ(data_threats.first.back().id, first_id);
    EXPECT_EQ(warnings_logged(*state), c.second_added ? 2u : 1u);
  }
}

TEST(RecordThreat, ADifferentHashIsNeverARepeat) {
  RuntimeFixture f;
  auto state = f.load();
  ASSERT_TRUE(record_threat(*state, detected(make_threat("/x/a", kSha))));
  EXPECT_TRUE(record_threat(*state, detected(make_threat("/x/a", std::string(64, 'd')))));
}

TEST(RecordThreat, ListIsCutTo500NewestFirst) {
  RuntimeFixture f;
  Saved saved;
  for (int i = 0; i < 700; ++i)
    saved.threats.push_back(make_threat("/x/" + std::to_string(i), "h" + std::to_string(i)));
  f.write_saved(saved);
  auto state = f.load();
  Threat fresh = make_threat("/x/new", kSha);
  Uuid fresh_id = fresh.id;
  ASSERT_TRUE(record_threat(*state, detected(fresh)));
  auto data = state->lock_state();
  ASSERT_EQ(data->threats.size(), kMaxThreats);
  EXPECT_EQ(data->threats.front().id, fresh_id);
  EXPECT_EQ(data->threats.back().id, saved.threats[498].id);
}

TEST(LogActivity, NewestFirstAtMost100) {
  RuntimeFixture f;
  auto state = f.load();
  for (int i = 0; i < 101; ++i) log_activity(*state, "info", "entry " + std::to_string(i));
  auto data = state->lock_state();
  ASSERT_EQ(data->activity.size(), kMaxActivity);
  EXPECT_EQ(data->activity.front().message, "entry 100");
  EXPECT_EQ(data->activity.back().message, "entry 1");
  EXPECT_EQ(data->activity.front().level, "info");
  EXPECT_GE(data->activity.front().at, data->activity.back().at);
}

TEST(SetThreatStatus, ChangesTheListedThreatAndWritesStateEvenForAnUnknownId) {
  RuntimeFixture f;
  auto state = f.load();
  Threat threat = make_threat("/x/a", kSha);
  ASSERT_TRUE(record_threat(*state, detected(threat)));
  ASSERT_TRUE(set_threat_status(*state, threat.id, "allowed"));
  auto saved = read_json_file<Saved>(f.state_dir / "state.json");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->threats.at(0).status, "allowed");

  fs::remove(f.state_dir / "state.json");
  ASSERT_TRUE(set_threat_status(*state, Uuid::new_v4(), "deleted"));
  EXPECT_TRUE(fs::exists(f.state_dir / "state.json"));
}

TEST(ScanContextAndMonitoring, SnapshotAndReplace) {
  RuntimeFixture f;
  auto state = f.load();
  {
    auto data = state->lock_state();
    data->watcher_error = "watch failed";
    data->watcher_active = true;
  }
  state->config_generation = 7;
  ScanContext context = snapshot_scan_context(*state);
  EXPECT_EQ(context.watcher_error, "watch failed");
  EXPECT_TRUE(context.watcher_active);
  EXPECT_EQ(context.config_generation, 7u);
  EXPECT_EQ(context.engine, state->engine());
  EXPECT_EQ(context.config, state->lock_state()->config);

  MonitoringStatus status = default_monitoring_status();
  status.health = Health::Degraded;
  status.last_error = "too slow";
  set_monitoring_status(*state, status);
  EXPECT_EQ(state->lock_state()->monitoring, status);
}

}  // namespace
}  // namespace quenvor
