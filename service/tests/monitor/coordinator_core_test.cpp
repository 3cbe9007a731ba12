/*
 * Tests for CoordinatorCore, driven by hand with no threads or real clock. A harness feeds intake
 * calls and pass events into the core on a time it advances itself. It then reads back the scan
 * and reconcile orders each pass returns, and the status built after that pass. The tests cover
 * debouncing, dispatch order, pending overflow, retry back-off, configuration epochs,
 * reconciliation and health, and the exit status. The file ends with table tests of
 * classify_change and monitoring_health on their own.
 */
#include "monitor/coordinator_core.h"

#include <gtest/gtest.h>

#include "monitor/monitoring_health.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ChangeOutcome::Kind;

// A coordinator core on a hand-driven clock with its own counters.
struct Harness {
  // The core gets these counters by address through MonitorCounters. They are declared before the
  // core, so they are built before it and destroyed after it. Tests read them to see lost changes
  // and reconcile requests, or bump them to fake new ones.
  std::atomic<std::uint64_t> dropped{0}, reconcile{0}, rewatch{0};
  // Starting far from the clock's epoch leaves room for intakes stamped several seconds before
  // now, such as now - 6s.
  MonitorClock::time_point t0 = MonitorClock::time_point{} + 1000h;
  MonitorClock::time_point now = t0;
  CoordinatorCore core{MonitorCounters{&dropped, &reconcile, &rewatch}, t0};
  // Generation 1, both flags true and no watcher error. Tests edit single fields to turn
  // protection off, take the watcher down, report a watcher error or start a new configuration
  // generation.
  PassSnapshot snap{1, true, true, std::nullopt};
  // The default filter sends every path to a scan. Tests swap in filters that return Discard
  // decisions.
  DispatchFilter filter = [](const fs::path&) { return DispatchCheck::Scan; };

  const CoordinatorState& peek() const { return core.state(); }

  // Status is rebuilt after every pass, so peek().status always shows the state just after the
  // last pass.
  PassDecisions pass(PassEvents events = {}) {
    auto decisions = core.pass(snap, now, std::move(events), filter);
    core.build_status(now, snap.watcher_error, snap.protection_enabled, snap.watcher_active, 0);
    return decisions;
  }
  // Runs passes every 100 ms until `until`, collecting scan orders.
  std::vector<ScanOrder> run_until(MonitorClock::time_point until) {
    std::vector<ScanOrder> all;
    while (now < until) {
      now += 100ms;
      for (auto& s : pass().scans) all.push_back(std::move(s));
    }
    return all;
  }
  // Echoes the order's path and change back as a finished worker. It is stamped with the current
  // generation unless a test passes an older one to fake a stale result.
  PassEvents worker(const ScanOrder& order, ChangeOutcome outcome,
                    std::optional<std::uint64_t> generation = {}) {
    PassEvents events;
    events.finished_workers.push_back(
        ScanWorkerResult{outcome, order.path, order.change, generation.value_or(snap.generation)});
    return events;
  }
  // Both marks are copied from the order being answered. A nonzero failure count also sets
  // last_error, which the tests then expect in the status.
  PassEvents reconcile_report(const ReconcileOrder& order, std::uint64_t failures = 0) {
    PassEvents events;
    ReconcileReport report;
    report.reconcile_mark = order.reconcile_mark;
    report.dirty_mark = order.dirty_mark;
    report.generation = snap.generation;
    report.failures = failures;
    if (failures) report.last_error = "walk failed";
    events.finished_reconcile = report;
    return events;
  }
  // Answers the first pass's reconciliation so later passes start from a settled state.
  void settle() {
    auto first = pass();
    ASSERT_TRUE(first.reconcile);
    now += 100ms;
    ASSERT_TRUE(pass(reconcile_report(*first.reconcile)).reconciliation_complete);
  }
};

// The passes at +100 to +500 ms dispatch nothing and the pass at +600 ms dispatches the file. So
// the quiet wait is longer than 500 ms and at most 600 ms.
TEST(CoordinatorCore, DebouncesAChangeUntilQuiet) {
  Harness h;
  h.settle();
  auto changed = h.now;
  h.core.intake("/w/a.txt", changed);
  auto scans = h.run_until(changed + 500ms);  // passes at +100 ... +500 ms
  EXPECT_TRUE(scans.empty());
  scans = h.run_until(changed + 600ms);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].path, "/w/a.txt");
}

// A change arrives every 100 ms, so the file never goes quiet. It must still be dispatched between
// 5 s and 5.1 s after its first change, and by then classify_change puts it in class 0.
TEST(CoordinatorCore, AFileThatNeverSettlesIsCheckedAfterFiveSecondsAndAgainLater) {
  Harness h;
  h.settle();
  auto first = h.now;
  std::vector<ScanOrder> scans;
  while (scans.empty()) {
    h.core.intake("/w/grow.log", h.now);
    h.now += 100ms;
    scans = h.pass().scans;
  }
  EXPECT_GE(h.now - first, 5s);
  EXPECT_LE(h.now - first, 5100ms);
  EXPECT_EQ(classify_change(h.now, scans[0].path, scans[0].change), 0);
  // Changes while the worker runs make a new entry, dispatched only after the worker reports.
  for (int i = 0; i < 60; ++i) {
    h.core.intake("/w/grow.log", h.now);
    h.now += 100ms;
    EXPECT_TRUE(h.pass().scans.empty());
  }
  h.now += 100ms;
  auto again = h.pass(h.worker(scans[0], ChangeOutcome::done()));
  ASSERT_EQ(again.scans.size(), 1u);
  EXPECT_EQ(again.scans[0].path, "/w/grow.log");
}

// The path changed 6 s ago is class 0 by age and goes first, and b.exe goes second. Only two
// orders come out of this pass, so a.txt waits until a worker reports.
TEST(CoordinatorCore, DispatchesByClassThenAge) {
  Harness h;
  h.settle();
  h.core.intake("/w/c.txt", h.now - 6s);
  h.core.intake("/w/b.exe", h.now - 2s);
  h.core.intake("/w/a.txt", h.now - 1s);
  h.now += 100ms;
  auto decisions = h.pass();
  ASSERT_EQ(decisions.scans.size(), 2u);
  EXPECT_EQ(decisions.scans[0].path, "/w/c.txt");
  EXPECT_EQ(decisions.scans[1].path, "/w/b.exe");
  h.now += 100ms;
  EXPECT_TRUE(h.pass().scans.empty());  // both workers busy
  h.now += 100ms;
  auto next = h.pass(h.worker(decisions.scans[0], ChangeOutcome::done()));
  ASSERT_EQ(next.scans.size(), 1u);
  EXPECT_EQ(next.scans[0].path, "/w/a.txt");
}

// Once the pending map is full, a new path is refused and counted once in dropped and once in
// reconcile requests. A path already pending is still refreshed: its last_change moves and the map
// stays at the limit.
TEST(CoordinatorCore, PendingMapOverflowCountsALostChange) {
  Harness h;
  h.settle();
  const auto r0 = h.reconcile.load();
  for (std::size_t i = 0; i < CoordinatorLimits::kMaxPending; ++i)
    EXPECT_TRUE(h.core.intake("/w/f" + std::to_string(i), h.now));
  EXPECT_EQ(h.dropped, 0u);
  EXPECT_FALSE(h.core.intake("/w/one-more", h.now));
  EXPECT_EQ(h.dropped, 1u);
  EXPECT_EQ(h.reconcile, r0 + 1);
  EXPECT_TRUE(h.core.intake("/w/f7", h.now + 1s));  // already pending: refreshed only
  EXPECT_EQ(h.dropped, 1u);
  EXPECT_EQ(h.peek().pending.at("/w/f7").last_change, h.now + 1s);
  EXPECT_EQ(h.peek().pending.size(), CoordinatorLimits::kMaxPending);
}

// Each retry outcome is re-dispatched with one more attempt, due 250, 500 and then 1000 ms after
// it was handled. The fourth retry counts as a failure instead: last_error is cut to 300
// characters, health becomes Degraded, and the failed path rides along in the reconcile order.
TEST(CoordinatorCore, RetriesThreeTimesWithDoublingDelayThenFails) {
  Harness h;
  h.settle();
  h.core.intake("/w/locked.bin", h.now);
  auto scans = h.run_until(h.now + 700ms);
  ASSERT_EQ(scans.size(), 1u);
  std::vector<std::chrono::milliseconds> waits;
  for (int check = 1; check < 4; ++check) {
    h.now += 100ms;
    auto handled_at = h.now;
    ASSERT_TRUE(h.pass(h.worker(scans[0], ChangeOutcome::retry("Permission denied (os error 13)")))
                    .scans.empty());
    // Two seconds is more than the longest 1000 ms wait plus the debounce, so exactly one scan is
    // expected here.
    scans = h.run_until(handled_at + 2s);
    ASSERT_EQ(scans.size(), 1u);
    waits.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(scans[0].change.due - handled_at));
    EXPECT_EQ(scans[0].change.attempt, check);
    h.now = scans[0].change.due + 100ms;
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms}));
  EXPECT_EQ(h.peek().status.retry_count, 3u);
  h.now += 100ms;
  auto last = h.pass(h.worker(scans[0], ChangeOutcome::retry(std::string(400, 'x'))));
  EXPECT_EQ(h.peek().status.scan_failures, 1u);
  EXPECT_EQ(h.peek().status.last_error, std::string(300, 'x'));
  EXPECT_EQ(h.peek().status.health, Health::Degraded);
  ASSERT_TRUE(last.reconcile);  // a failure asks for a pass at once (the counter moved since the
                                // last start)
  EXPECT_EQ(last.reconcile->extra_paths, std::vector<fs::path>{"/w/locked.bin"});
}

// There are 101 pending paths and only 64 are decided per pass, so one pass leaves 37 and the next
// clears them. The one path filtered as DiscardAndReconcile raises the reconcile counter exactly
// once.
TEST(CoordinatorCore, FoldersExclusionsAndTheStateDirAreDecisionsWithoutScans) {
  Harness h;
  h.settle();
  h.filter = [](const fs::path& p) {
    return p.filename() == "newdir" ? DispatchCheck::DiscardAndReconcile : DispatchCheck::Discard;
  };
  for (int i = 0; i < 100; ++i) h.core.intake("/w/skip" + std::to_string(i), h.now);
  h.core.intake("/w/newdir", h.now + 50ms);
  const auto r0 = h.reconcile.load();
  h.now += 1s;
  auto decisions = h.pass();
  EXPECT_TRUE(decisions.scans.empty());
  EXPECT_EQ(h.peek().pending.size(), 101u - 64u);  // 64 decisions a pass
  h.now += 100ms;
  h.pass();
  EXPECT_EQ(h.peek().pending.size(), 0u);
  EXPECT_EQ(h.reconcile, r0 + 1);
}

// With protection off, pending paths are dropped and a retry outcome becomes a failure with its
// message kept. No scan or reconcile is ordered, and health is Disabled.
TEST(CoordinatorCore, ProtectionOffForgetsPathsAndTurnsRetriesIntoFailures) {
  Harness h;
  h.settle();
  h.core.intake("/w/a.txt", h.now);
  auto scans = h.run_until(h.now + 700ms);
  ASSERT_EQ(scans.size(), 1u);
  h.snap.protection_enabled = false;
  h.core.intake("/w/b.txt", h.now);
  h.now += 100ms;
  auto decisions = h.pass(h.worker(scans[0], ChangeOutcome::retry("busy")));
  EXPECT_TRUE(decisions.scans.empty());
  EXPECT_FALSE(decisions.reconcile);
  EXPECT_EQ(h.peek().pending.size(), 0u);
  EXPECT_EQ(h.peek().status.scan_failures, 1u);
  EXPECT_EQ(h.peek().status.retry_count, 0u);
  EXPECT_EQ(h.peek().status.health, Health::Disabled);
  EXPECT_EQ(h.peek().status.last_error, "busy");
}

// Two of the three files are dispatched. After the generation moves to 2, results stamped with
// generation 1 change no counter, all pending paths are forgotten, and a reconciliation is
// ordered.
TEST(CoordinatorCore, AConfigurationChangeStartsANewEpoch) {
  Harness h;
  h.settle();
  h.core.intake("/w/a.exe", h.now);
  h.core.intake("/w/b.exe", h.now);
  h.core.intake("/w/c.exe", h.now);
  auto scans = h.run_until(h.now + 700ms);
  ASSERT_EQ(scans.size(), 2u);
  h.snap.generation = 2;
  h.now += 100ms;
  PassEvents events = h.worker(scans[0], ChangeOutcome::failure("boom"), 1);
  events.finished_workers.push_back(
      ScanWorkerResult{ChangeOutcome::retry("x"), scans[1].path, scans[1].change, 1});
  auto decisions = h.pass(std::move(events));
  EXPECT_EQ(h.peek().status.scan_failures, 0u);  // old-generation results are ignored
  EXPECT_EQ(h.peek().status.retry_count, 0u);
  EXPECT_EQ(h.peek().pending.size(), 0u);  // pending paths forgotten
  EXPECT_TRUE(decisions.reconcile);
}

// While the watcher is down, no reconciliation starts and health is Degraded. Once it is up, the
// pass is ordered, health is Recovering and the running reconciliation counts as an active worker.
TEST(CoordinatorCore, ReconciliationWaitsForTheWatcherAndMarksTheHealth) {
  Harness h;
  h.snap.watcher_active = false;
  EXPECT_FALSE(h.pass().reconcile);
  EXPECT_EQ(h.peek().status.health, Health::Degraded);
  h.snap.watcher_active = true;
  h.now += 100ms;
  auto decisions = h.pass();
  ASSERT_TRUE(decisions.reconcile);
  EXPECT_EQ(h.peek().status.health, Health::Recovering);
  EXPECT_TRUE(h.peek().status.recovery_in_progress);
  EXPECT_EQ(h.peek().status.workers_active, 1u);
  h.now += 100ms;
  // A second order is held back while the first reconciliation is still unanswered.
  EXPECT_FALSE(h.pass().reconcile);  // one pass at a time
  h.now += 100ms;
  auto done = h.pass(h.reconcile_report(*decisions.reconcile));
  EXPECT_TRUE(done.reconciliation_complete);
  EXPECT_EQ(h.peek().status.health, Health::Healthy);
  EXPECT_EQ(h.peek().status.recovery_count, 1u);
  EXPECT_TRUE(h.peek().status.last_recovery_at.has_value());

  // A new request (overflow, watch error) starts a pass at once and health recovers again.
  h.dropped++;
  // Raising the counters by hand stands for an overflow or a watch error, so the very next pass
  // orders another reconciliation.
  h.reconcile++;
  h.now += 100ms;
  auto again = h.pass();
  ASSERT_TRUE(again.reconcile);
  EXPECT_EQ(h.peek().status.health, Health::Recovering);
  h.now += 100ms;
  h.pass(h.reconcile_report(*again.reconcile));
  EXPECT_EQ(h.peek().status.health, Health::Healthy);
}

// A report with two failures adds them to scan_failures and sets last_error. The next pass is then
// held back until 30 s have passed.
TEST(CoordinatorCore, UncleanPassesWaitThirtySeconds) {
  Harness h;
  auto first = h.pass().reconcile;
  ASSERT_TRUE(first);
  h.now += 100ms;
  h.pass(h.reconcile_report(*first, 2));
  EXPECT_EQ(h.peek().status.scan_failures, 2u);
  EXPECT_EQ(h.peek().status.last_error, "walk failed");
  h.now += 29s;
  EXPECT_FALSE(h.pass().reconcile);
  h.now += 1s;
  auto second = h.pass().reconcile;
  ASSERT_TRUE(second);

  // A scan that failed while the pass ran keeps the need for another pass after a clean report.
  h.core.intake("/w/x.txt", h.now);
  auto scans = h.run_until(h.now + 700ms);
  ASSERT_EQ(scans.size(), 1u);
  h.now += 100ms;
  h.pass(h.worker(scans[0], ChangeOutcome::failure("unreadable")));
  h.now += 100ms;
  auto report = h.pass(h.reconcile_report(*second));
  EXPECT_TRUE(report.reconciliation_complete);
  EXPECT_EQ(h.peek().status.recovery_count, 1u);
  EXPECT_TRUE(h.peek().reconcile_needed);
  EXPECT_EQ(h.peek().status.health, Health::Degraded);  // last_error kept
  h.now += 29s;
  EXPECT_FALSE(h.pass().reconcile);
  // By this point more than 30 s have passed since the report, so the held-back pass is ordered
  // and carries the path that failed.
  h.now += 1100ms;
  auto third = h.pass().reconcile;
  ASSERT_TRUE(third);
  EXPECT_EQ(third->extra_paths, std::vector<fs::path>{"/w/x.txt"});
  h.now += 100ms;
  h.pass(h.reconcile_report(*third));
  EXPECT_TRUE(h.peek().recheck.empty());
  EXPECT_EQ(h.peek().status.last_error, std::nullopt);
  EXPECT_EQ(h.peek().status.health, Health::Healthy);
}

// A worker that ends without a result counts as a dropped change, frees its slot and orders a
// reconciliation. A reconciliation that ends without a report gets its own message and the same 30
// s hold as an unclean pass.
TEST(CoordinatorCore, LostWorkersAndLostPassesAreReported) {
  Harness h;
  h.settle();
  h.core.intake("/w/a.txt", h.now);
  auto scans = h.run_until(h.now + 700ms);
  ASSERT_EQ(scans.size(), 1u);
  h.now += 100ms;
  PassEvents lost;
  lost.finished_workers.push_back(std::nullopt);
  auto decisions = h.pass(std::move(lost));
  EXPECT_EQ(h.peek().status.last_error,
            "A scan worker stopped unexpectedly; reconciling watched files.");
  EXPECT_EQ(h.dropped, 1u);
  EXPECT_EQ(h.peek().running_workers, 0u);
  ASSERT_TRUE(decisions.reconcile);
  h.now += 100ms;
  PassEvents no_report;
  no_report.finished_reconcile = ReconcileEnd{};
  h.pass(std::move(no_report));
  EXPECT_EQ(h.peek().status.last_error,
            "Reconciliation worker stopped unexpectedly; retrying automatically.");
  h.now += 29s;
  EXPECT_FALSE(h.pass().reconcile);
}

// Nothing is requested 1799 s after t0, and a request is counted and ordered at 1800 s. The exit
// status then reports Disabled with nothing queued or running, the one recovery from settle, and a
// worker limit of 3.
TEST(CoordinatorCore, PeriodicRequestAndExitStatus) {
  Harness h;
  h.settle();
  const auto r0 = h.reconcile.load();
  h.now = h.t0 + 1799s;
  h.pass();
  EXPECT_EQ(h.reconcile, r0);
  h.now = h.t0 + 1800s;
  EXPECT_TRUE(h.pass().reconcile);
  EXPECT_EQ(h.reconcile, r0 + 1);
  const auto& last = h.core.exit_status();
  EXPECT_EQ(last.health, Health::Disabled);
  EXPECT_EQ(last.queue_depth, 0u);
  EXPECT_EQ(last.workers_active, 0u);
  EXPECT_FALSE(last.recovery_in_progress);
  EXPECT_EQ(last.recovery_count, 1u);
  EXPECT_EQ(last.worker_limit, 3u);
}

// Each case runs in its own fresh harness. The second half sends ten files to workers that never
// report: two are taken by workers and eight stay queued. Once the oldest change is more than
// 10000 ms old, health is Degraded.
TEST(CoordinatorCore, WatcherErrorOverridesLastErrorAndBacklogDegrades) {
  // A watcher problem stays in last_error once the watcher has recovered, until a clean pass;
  // the lack of any folder to watch is no problem once the watcher no longer reports it
  // (protection off, or a folder configured).
  struct Case {
    std::string watcher_error;
    bool kept;
  };
  for (const Case& c :
       {Case{"Some watched folders are unavailable; retrying automatically: gone", true},
        Case{std::string(kNoFolderToWatch), false}}) {
    SCOPED_TRACE(c.watcher_error);
    Harness h;
    h.settle();
    h.snap.watcher_error = c.watcher_error;
    h.now += 100ms;
    h.pass();
    EXPECT_EQ(h.peek().status.health, Health::Degraded);
    EXPECT_EQ(h.peek().status.last_error, h.snap.watcher_error);
    h.snap.watcher_error.reset();
    h.now += 100ms;
    h.pass();
    EXPECT_EQ(h.peek().status.health, c.kept ? Health::Degraded : Health::Healthy);
    EXPECT_EQ(h.peek().status.last_error.has_value(), c.kept);
  }

  Harness b;
  b.settle();
  b.filter = [](const fs::path&) { return DispatchCheck::Scan; };
  for (int i = 0; i < 10; ++i) b.core.intake("/w/f" + std::to_string(i) + ".txt", b.now);
  b.run_until(b.now + 10100ms);  // workers never report: the backlog ages
  EXPECT_GT(b.peek().status.oldest_event_age_ms, 10000u);
  EXPECT_EQ(b.peek().status.queue_depth, 8u);
  EXPECT_EQ(b.peek().status.health, Health::Degraded);
}

// Fresh changes to executable extensions in any case, extensionless names, dotfiles, ".." and an
// extension of invalid bytes are class 1. Archives, including a.tar.gz, and a trailing dot are
// class 2. A change 5 s old is class 0 whatever its name, and one dated 10 s ahead stays class 2.
TEST(CoordinatorCore, ClassifiesByAgeAndExtension) {
  auto now = MonitorClock::time_point{} + 100h;
  auto fresh = PendingChange::at(now);
  struct Case {
    const char* path;
    int expected;
  } cases[] = {{"/d/Setup.EXE", 1},   {"/d/run.Ps1", 1},   {"/d/notes", 1}, {"/d/.bashrc", 1},
               {"/d/archive.zip", 2}, {"/d/trailing.", 2}, {"/d/..", 1},    {"/d/x.\xff\xfe", 1},
               {"/d/script.sh", 1},   {"/d/a.tar.gz", 2}};
  for (const auto& c : cases) EXPECT_EQ(classify_change(now, c.path, fresh), c.expected) << c.path;
  EXPECT_EQ(classify_change(now, "/d/archive.zip", PendingChange::at(now - 5s)), 0);
  EXPECT_EQ(classify_change(now, "/d/archive.zip", PendingChange::at(now + 10s)), 2);
}

// The rows are the rules in order, and each row matches an earlier rule than the next. Protection
// off beats a watcher error, an age of 10001 ms degrades, and 10000 ms with a reconciliation
// running is only Recovering.
TEST(MonitoringHealth, FirstMatchingRuleWins) {
  struct Case {
    HealthInputs in;
    Health expected;
  } cases[] = {
      {{.protection_enabled = false, .watcher_error = true}, Health::Disabled},
      {{.watcher_active = false, .reconcile_running = true}, Health::Degraded},
      {{.watcher_active = true, .watcher_error = true}, Health::Degraded},
      {{.watcher_active = true, .last_error = true, .reconcile_needed = true}, Health::Degraded},
      {{.watcher_active = true, .oldest_event_age_ms = 10001}, Health::Degraded},
      {{.watcher_active = true, .oldest_event_age_ms = 10000, .reconcile_running = true},
       Health::Recovering},
      {{.watcher_active = true, .reconcile_needed = true}, Health::Recovering},
      {{.watcher_active = true, .reconcile_unanswered = true}, Health::Recovering},
      {{.watcher_active = true}, Health::Healthy},
  };
  for (const auto& c : cases) EXPECT_EQ(monitoring_health(c.in), c.expected);
}

}  // namespace
}  // namespace quenvor
