/*
 * Checks the runtime operations one at a time against a state freshly loaded by RuntimeFixture:
 * record_threat with its repeat rules and list cap, log_activity, set_threat_status, the scan
 * context snapshot and the monitoring status. Each test drives an operation through its public
 * call and then reads the outcome back under lock_state, or from state.json through
 * read_json_file. The table-driven tests run every case under SCOPED_TRACE, so a failure names its
 * case.
 */
#include "runtime/runtime_operations.h"

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "runtime/state_files.h"
#include "support/runtime_testkit.h"

namespace quenvor {
namespace {

using namespace runtime_testkit;
using testkit::write_file;

// One shared hash for every detection in these tests, so in the repeat cases only the path and the
// earlier status decide whether a second detection is added.
const std::string kSha = std::string(64, 'c');

// Counts the activity entries that carry the detection message, adding each comparison as 0 or 1.
// The repeat tests use this count to see how many detections were actually added.
std::size_t warnings_logged(RuntimeState& state) {
  auto data = state.lock_state();
  std::size_t n = 0;
  for (const auto& a : data->activity) n += a.message == kThreatDetectedMessage;
  return n;
}

TEST(RecordThreat, CleanOutcomeIsCountedAndLogsNothing) {
  RuntimeFixture f;
  auto state = f.load();
  // A clean outcome returns false, yet it still raises scanned_total by one and leaves both lists
  // untouched.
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

  // One repeat case: a first detection is recorded, given first_status, and then a second
  // detection with the same hash arrives at second, which is either added or taken as a repeat.
  struct Case {
    const char* name;
    fs::path first;
    std::string first_status;  // status given to the first threat before the second arrives
    fs::path second;
    bool second_added;
  };
  // Spelling alone does not make a new threat: extra slashes, a dot, a trailing slash or a linked
  // folder naming the same existing file are all repeats while pending. Once the file is gone,
  // only a path that is equal as written is a repeat, and the linked spelling is added. A settled
  // first threat, whether quarantined or allowed, never blocks a new one.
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
      // The status is written straight into the list under the lock, without set_threat_status, so
      // nothing else changes before the second detection.
      data->threats[0].status = c.first_status;
    }
    EXPECT_EQ(record_threat(*state, detected(make_threat(c.second, kSha))), c.second_added);
    auto data_threats = [&] {
      auto data = state->lock_state();
      return std::make_pair(data->threats, data->scanned_total);
    }();
    // Both detections are counted as scanned, whether or not the second one was added.
    EXPECT_EQ(data_threats.second, 2u);
    EXPECT_EQ(data_threats.first.size(), c.second_added ? 2u : 1u);
    // The list is stored newest first, so the first threat stays at the back whether or not a
    // second one was put in front of it.
    EXPECT_EQ(data_threats.first.back().id, first_id);
    // One warning per added threat: a repeat adds no entry and logs nothing.
    EXPECT_EQ(warnings_logged(*state), c.second_added ? 2u : 1u);
  }
}

TEST(RecordThreat, ADifferentHashIsNeverARepeat) {
  RuntimeFixture f;
  auto state = f.load();
  ASSERT_TRUE(record_threat(*state, detected(make_threat("/x/a", kSha))));
  // The hash is part of the repeat check: the same path with another hash is a new threat.
  EXPECT_TRUE(record_threat(*state, detected(make_threat("/x/a", std::string(64, 'd')))));
}

// A full list loses its oldest settled threat first; a pending one goes only when nothing
// settled is left, and its loss is logged with its path. Indices count in the stored order
// (newest first), as state.json keeps it.
TEST(RecordThreat, AFullListLosesSettledThreatsBeforePendingOnes) {
  // One cap case: stored threats are loaded from state.json, settled picks the indices that become
  // quarantined, and one new detection is then recorded.
  struct Case {
    const char* name;
    std::size_t stored;
    std::function<bool(std::size_t)> settled;
    std::set<std::size_t> leave;  // which stored threats are gone afterwards
    bool pending_lost;            // whether those that leave were pending (logged) or settled
  };
  // Half-open range: range(499, 700) gives the 201 indices from 499 through 699.
  auto range = [](std::size_t from, std::size_t to) {
    std::set<std::size_t> out;
    for (std::size_t i = from; i < to; ++i) out.insert(i);
    return out;
  };
  // Tracing the last case: 700 loaded plus 1 new is 701, and the cap keeps 500, so 201 leave.
  // These are the oldest, at indices 499 to 699. With two settled threats at 3 and 7, index 7 is
  // the older one in newest-first order.
  const Case cases[] = {
      {"full, one settled in the middle",
       500,
       [](std::size_t i) { return i == 250; },
       {250},
       false},
      {"full, the older of two settled leaves",
       500,
       [](std::size_t i) { return i == 3 || i == 7; },
       {7},
       false},
      {"full, all pending", 500, [](std::size_t) { return false; }, {499}, true},
      {"700 loaded, all settled", 700, [](std::size_t) { return true; }, range(499, 700), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    Saved saved;
    for (std::size_t i = 0; i < c.stored; ++i) {
      // Each path holds a newline, so the expected error text goes through the same escaping as
      // pending_threat_dropped_message.
      saved.threats.push_back(make_threat("/x/" + std::to_string(i) + "\nnext",
                                          "h" + std::to_string(i),
                                          c.settled(i) ? "quarantined" : "pending"));
    }
    f.write_saved(saved);
    auto state = f.load();
    Threat fresh = make_threat("/x/new", kSha);
    const Uuid fresh_id = fresh.id;
    ASSERT_TRUE(record_threat(*state, detected(fresh)));

    // The fresh detection is expected at the front, followed by the stored threats that survive,
    // in their stored order.
    std::vector<Uuid> expected{fresh_id};
    std::vector<std::string> expected_errors;
    for (std::size_t i = 0; i < c.stored; ++i) {
      if (!c.leave.contains(i)) {
        expected.push_back(saved.threats[i].id);
      } else if (c.pending_lost) {
        expected_errors.push_back(pending_threat_dropped_message(saved.threats[i].path));
      }
    }
    auto data = state->lock_state();
    std::vector<Uuid> kept;
    for (const auto& threat : data->threats) kept.push_back(threat.id);
    // In every case the list ends at exactly kMaxThreats, whether it was full or over the cap when
    // loaded.
    EXPECT_EQ(kept.size(), kMaxThreats);
    EXPECT_EQ(kept, expected);
    std::vector<std::string> errors;
    for (const auto& a : data->activity) {
      if (a.level == "error") errors.push_back(a.message);
    }
    EXPECT_EQ(errors, expected_errors);
  }
}

// 700 pending threats from state.json and a new detection: 201 leave, each logged, while the
// activity log still keeps its newest 100.
TEST(RecordThreat, SevenHundredPendingAreCutTo500AndEachLossIsLogged) {
  RuntimeFixture f;
  Saved saved;
  for (int i = 0; i < 700; ++i)
    saved.threats.push_back(make_threat("/x/" + std::to_string(i), "h" + std::to_string(i)));
  f.write_saved(saved);
  auto state = f.load();
  ASSERT_TRUE(record_threat(*state, detected(make_threat("/x/new", kSha))));
  auto data = state->lock_state();
  ASSERT_EQ(data->threats.size(), kMaxThreats);
  // The new detection at the front plus stored indices 0 through 498 make the 500 entries, so 498
  // is the oldest one kept.
  EXPECT_EQ(data->threats.back().id, saved.threats[498].id);
  ASSERT_EQ(data->activity.size(), kMaxActivity);
  // Logged oldest first, so the newest entry names the last one to leave.
  EXPECT_EQ(data->activity.front().message, pending_threat_dropped_message("/x/499"));
  // 201 loss lines are written, from /x/699 down to /x/499. The 100 newest of them survive, so the
  // log runs from /x/499 at the front to /x/598 at the back, and the older lines drop out of the
  // log.
  EXPECT_EQ(data->activity.back().message, pending_threat_dropped_message("/x/598"));
}

TEST(RecordThreat, TheLossOfAPendingThreatIsOneLineNamingItsPath) {
  // The path is quoted, with its newline written as \n and its quotes escaped, so the message
  // stays on a single line.
  EXPECT_EQ(pending_threat_dropped_message("/home/u/Downloads/a\nb \"c\".exe"),
            "The threat list is full of pending detections; the oldest, "
            "\"/home/u/Downloads/a\\nb \\\"c\\\".exe\", was dropped unreviewed.");
}

TEST(LogActivity, NewestFirstAtMost100) {
  RuntimeFixture f;
  auto state = f.load();
  // 101 entries against a cap of 100: entry 0 is dropped, entry 100 is at the front and entry 1 is
  // at the back.
  for (int i = 0; i < 101; ++i) log_activity(*state, "info", "entry " + std::to_string(i));
  auto data = state->lock_state();
  ASSERT_EQ(data->activity.size(), kMaxActivity);
  EXPECT_EQ(data->activity.front().message, "entry 100");
  EXPECT_EQ(data->activity.back().message, "entry 1");
  EXPECT_EQ(data->activity.front().level, "info");
  // Timestamps never increase from front to back, which matches the newest-first order.
  EXPECT_GE(data->activity.front().at, data->activity.back().at);
}

TEST(SetThreatStatus, ChangesTheListedThreatAndWritesStateEvenForAnUnknownId) {
  RuntimeFixture f;
  auto state = f.load();
  Threat threat = make_threat("/x/a", kSha);
  ASSERT_TRUE(record_threat(*state, detected(threat)));
  // A successful status change is written to state.json at once, as the read below shows.
  ASSERT_TRUE(set_threat_status(*state, threat.id, "allowed"));
  auto saved = read_json_file<Saved>(f.state_dir / "state.json");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->threats.at(0).status, "allowed");

  fs::remove(f.state_dir / "state.json");
  // An id that matches nothing still returns success and rewrites state.json, which was removed
  // just before.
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
  // The generation is set directly so the snapshot can be seen to copy it.
  state->config_generation = 7;
  ScanContext context = snapshot_scan_context(*state);
  EXPECT_EQ(context.watcher_error, "watch failed");
  EXPECT_TRUE(context.watcher_active);
  EXPECT_EQ(context.config_generation, 7u);
  // The context carries the current engine and a config equal to the one under the state lock.
  EXPECT_EQ(context.engine, state->engine());
  EXPECT_EQ(context.config, state->lock_state()->config);

  MonitoringStatus status = default_monitoring_status();
  status.health = Health::Degraded;
  status.last_error = "too slow";
  // The whole status is stored as given, including health and last_error.
  set_monitoring_status(*state, status);
  EXPECT_EQ(state->lock_state()->monitoring, status);
}

}  // namespace
}  // namespace quenvor
