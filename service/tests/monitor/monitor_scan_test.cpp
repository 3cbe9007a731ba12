// The per-file check of the monitor and reconciliation passes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/reconcile.h"
#include "monitor/scan_worker.h"
#include "quenvor/quarantine.h"
#include "support/monitor_support.h"
#include "testkit/vault_faults.h"

namespace quenvor {
namespace {

using namespace monitor_test;
using Kind = ChangeOutcome::Kind;
using testkit::write_file;

struct ScanFixture : ::testing::Test {
  WorkerState w;
  // Takes a fresh snapshot of the shared state on every call, so a configuration set just before
  // with w.set_config applies. A given generation replaces the snapshot's, so a test can hand in
  // one that no longer matches the current configuration.
  ChangeOutcome check(const fs::path& path, std::optional<std::uint64_t> generation = {}) {
    auto context = snapshot_scan_context(*w.state);
    return scan_changed_path(*w.state, path, context.config, *context.engine,
                             generation.value_or(context.config_generation));
  }
  // Reads the scanned_total counter under w.read. The tests compare it before and after a check to
  // tell whether a file was actually scanned or passed over.
  std::uint64_t scanned() {
    return w.read([](RuntimeData& d) { return d.scanned_total; });
  }
};

// Seven paths that each end Done without a scan: a file in the data folder, an excluded file, a
// missing file, a file under a missing folder, a directory, a symlink and a FIFO.
TEST_F(ScanFixture, PathsThatAreNotScanned) {
  fs::create_directories(w.watched / "excluded");
  write_file(w.watched / "excluded" / "x.txt", testkit::antivirus_test_file());
  // Set after the file is written. Each check takes a new snapshot, so the exclusion still applies
  // to the next check.
  w.set_config([&](Config& c) { c.exclusions = {w.watched / "excluded"}; });
  fs::create_directory(w.watched / "folder");
  write_file(w.watched / "target.sh", testkit::antivirus_test_file());
  fs::create_symlink(w.watched / "target.sh", w.watched / "link.sh");
  ASSERT_EQ(::mkfifo((w.watched / "pipe").c_str(), 0600), 0);
  // Holds the test file, yet it must stay unscanned, like every path in the list below.
  write_file(w.data / "state.json", testkit::antivirus_test_file());

  for (const fs::path& path : {w.data / "state.json", w.watched / "excluded" / "x.txt",
                               w.watched / "gone.txt", w.watched / "gone" / "deeper.txt",
                               w.watched / "folder", w.watched / "link.sh", w.watched / "pipe"}) {
    EXPECT_EQ(check(path).kind, Kind::Done) << path;
  }
  // Zero scans and zero threats show that every path was turned away before its content was read.
  EXPECT_EQ(scanned(), 0u);
  EXPECT_EQ(w.pending_threats(), 0u);
}

TEST_F(ScanFixture, DetectionIsRecordedOnceAndSaved) {
  write_file(w.watched / "clean.txt", "hello");
  EXPECT_EQ(check(w.watched / "clean.txt").kind, Kind::Done);
  EXPECT_EQ(scanned(), 1u);
  // A clean result writes no state file; only a detection is saved.
  EXPECT_FALSE(fs::exists(w.data / "state.json"));

  write_file(w.watched / "eicar.com", testkit::antivirus_test_file());
  EXPECT_EQ(check(w.watched / "eicar.com").kind, Kind::Done);
  EXPECT_EQ(w.pending_threats(), 1u);
  ASSERT_TRUE(fs::exists(w.data / "state.json"));
  auto saved_at = fs::last_write_time(w.data / "state.json");
  // Re-checking a threat that is already pending must neither add it again nor save again.
  EXPECT_EQ(check(w.watched / "eicar.com").kind, Kind::Done);  // a repeat of a pending threat
  EXPECT_EQ(w.pending_threats(), 1u);
  // The three scans are the clean file, the detection and the repeat. The repeat is scanned but
  // not recorded, and the unchanged write time of state.json shows there was no second save.
  EXPECT_EQ(scanned(), 3u);
  EXPECT_EQ(fs::last_write_time(w.data / "state.json"), saved_at);
}

// A generation one past the current one does not match, so the check is Abandoned. shutting_down
// alone does the same. Neither case counts as a scan.
TEST_F(ScanFixture, StaleChecksAreAbandoned) {
  write_file(w.watched / "eicar.com", testkit::antivirus_test_file());
  auto context = snapshot_scan_context(*w.state);
  EXPECT_EQ(check(w.watched / "eicar.com", context.config_generation + 1).kind, Kind::Abandoned);
  w.state->shutting_down = true;
  EXPECT_EQ(check(w.watched / "eicar.com").kind, Kind::Abandoned);
  EXPECT_EQ(scanned(), 0u);
}

TEST_F(ScanFixture, FailedSaveOfADetectionIsAFailure) {
  write_file(w.watched / "eicar.com", testkit::antivirus_test_file());
  // A directory at the save path makes the detection's save fail.
  fs::create_directory(w.data / "state.json");  // the atomic replace cannot put a file there
  auto outcome = check(w.watched / "eicar.com");
  EXPECT_EQ(outcome.kind, Kind::Failure);
  EXPECT_TRUE(outcome.message.starts_with("Unable to persist detection: ")) << outcome.message;
  // The threat stays pending in memory even though the save failed, and the outcome is Failure.
  EXPECT_EQ(w.pending_threats(), 1u);  // kept in memory
}

// A file that cannot be read but was just written counts as still changing. The same freshness
// rule makes EACCES transient in ErrnoMapping below.
TEST_F(ScanFixture, UnreadableFileIsRetriedWhileFreshlyChanged) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_file(w.watched / "locked.bin", "data");
  fs::permissions(w.watched / "locked.bin", fs::perms::none);
  auto outcome = check(w.watched / "locked.bin");
  EXPECT_EQ(outcome.kind, Kind::Retry);
  EXPECT_EQ(outcome.message, "Permission denied (os error 13)");
}

// Records a test failure when the identity cannot be read, but still returns a default
// FileIdentity so the caller can go on.
FileIdentity identity_of(const fs::path& folder) {
  auto identity = identity_following_links(folder);
  EXPECT_TRUE(identity) << folder;
  return identity.value_or(FileIdentity{});
}

TEST_F(ScanFixture, AFileInFlightIsDoneWithoutAScanAndNothingElseIs) {
  const std::string hold = ".quenvor-hold-0f0e0d0c-0b0a-4908-8706-050403020100";
  fs::create_directories(w.watched / hold);
  fs::create_directories(w.dir / "elsewhere" / hold);
  for (const fs::path& path : {w.watched / hold / "sample.hold", w.watched / hold / "other.hold",
                               w.dir / "elsewhere" / hold / "sample.hold"})
    write_file(path, testkit::antivirus_test_file());
  // Registers the held folder's identity together with the single name "sample.hold". Only that
  // exact pair is treated as the service's own file.
  const auto staged =
      w.state->lock_vault()->in_flight()->add(identity_of(w.watched / hold), "sample.hold");

  EXPECT_EQ(check(w.watched / hold / "sample.hold").kind, Kind::Done);
  // No scan so far: the registered file was recognised and skipped.
  EXPECT_EQ(scanned(), 0u);
  // The same name in a look-alike folder, and another name in the held folder, are the user's.
  EXPECT_EQ(check(w.dir / "elsewhere" / hold / "sample.hold").kind, Kind::Done);
  EXPECT_EQ(check(w.watched / hold / "other.hold").kind, Kind::Done);
  // Both of the other files were scanned and detected, which shows that a matching folder name
  // alone, or a matching file name alone, is not enough to skip a file.
  EXPECT_EQ(scanned(), 2u);
  EXPECT_EQ(w.pending_threats(), 2u);
}

// The monitor's check reaching the staged file of a quarantine just after the detected file
// moved in, and a restore's temporary file just after its content was written, each from a
// thread of its own while the vault operation runs, as a scan worker would on a slow machine.
TEST_F(ScanFixture, ChecksWhileQuarantineAndRestoreRunLeaveTheirFilesAlone) {
  write_file(w.watched / "eicar.com", testkit::antivirus_test_file());
  ASSERT_EQ(check(w.watched / "eicar.com").kind, Kind::Done);
  const Threat threat = w.read([](RuntimeData& d) { return d.threats.at(0); });
  // The staged path that the quarantine is expected to use, built from the canonical watched
  // folder and the threat id. checked[0] confirms that a check reached it.
  const fs::path staged =
      fs::canonical(w.watched) / (".quenvor-hold-" + threat.id.to_string()) / "sample.hold";

  std::vector<std::pair<std::string, Kind>> checked;
  testkit::VaultFaults ops(std::nullopt, 0, testkit::FaultMode::Fail);
  // Only the moment after a step is used. Moments before a step, and steps that do not yield a
  // target, leave checked unchanged.
  ops.look_at_each_step([&](testkit::VaultOp op, testkit::StepMoment at) {
    if (at != testkit::StepMoment::After) return;
    fs::path target;
    // Targets the staged file after a rename, and only once it exists. After a content write,
    // targets the restore's temporary file in the watched folder.
    if (op == testkit::VaultOp::Rename && fs::exists(staged)) {
      target = staged;
    } else if (op == testkit::VaultOp::WriteContent) {
      for (const auto& e : fs::directory_iterator(w.watched))
        if (e.path().filename().string().starts_with(".quenvor-restore-")) target = e.path();
    }
    if (target.empty()) return;
    auto outcome = std::async(std::launch::async, [&] { return check(target).kind; });
    checked.emplace_back(target.filename().string(), outcome.get());
  });
  {
    auto vault = w.state->lock_vault();
    auto entry = quarantine_threat(*vault, threat, 1 << 20, ops);
    ASSERT_TRUE(entry) << entry.error().chain();
    auto restored = restore_backup(*vault, threat.id, w.watched / "restored.com", ops);
    ASSERT_TRUE(restored) << restored.error().chain();
  }
  // Exactly two checks ran: one on the staged file and one on the restore's temporary file.
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_EQ(checked[0], std::make_pair(std::string("sample.hold"), Kind::Done));
  EXPECT_TRUE(checked[1].first.starts_with(".quenvor-restore-")) << checked[1].first;
  EXPECT_EQ(checked[1].second, Kind::Done);
  // The single scan is the first detection of eicar.com. Neither of the service's own files was
  // scanned.
  EXPECT_EQ(scanned(), 1u) << "a file of the service's own was scanned";
  EXPECT_EQ(w.pending_threats(), 1u);

  // The restored file itself is the user's again.
  EXPECT_EQ(check(w.watched / "restored.com").kind, Kind::Done);
  // Once the restore has finished, the restored file is an ordinary file again, and it is detected
  // as a new threat.
  EXPECT_EQ(w.pending_threats(), 2u);
}

TEST(TransientScanErrors, ErrnoMapping) {
  // A path with no status time, so only the error itself decides whether it is transient.
  const fs::path missing = "/nonexistent/file";  // its status time is unknown: not being written
  struct Case {
    Error error;
    bool transient;
  } cases[] = {
      {Error(std::string(kFileChangedMessage)), true},
      {Error::from_errno(EAGAIN).context("Read failed"), true},
      {Error::from_errno(EBUSY), true},
      {Error::from_errno(EINTR), true},
      {Error::from_errno(ETIMEDOUT).context("a").context("b"), true},
      {Error::from_errno(EACCES), false},
      {Error::from_errno(EPERM), false},
      {Error::from_errno(EIO), false},
      {Error::from_errno(EISDIR), false},
      {Error("Symlink skipped"), false},
      {Error(std::string(kFileChangedMessage)).context("outer"), false},
  };
  // The changed-file message counts only as the error's own message, and wrapping it in "outer"
  // makes it non-transient. Errno codes, by contrast, stay transient through two context layers.
  for (const auto& c : cases)
    EXPECT_EQ(is_transient_scan_error(c.error, missing), c.transient) << c.error.chain();

  testkit::TempDir dir;
  write_file(dir / "fresh", "x");
  // A file that was just written turns EACCES and EPERM transient, even though they are not
  // transient for the missing path above.
  EXPECT_TRUE(is_transient_scan_error(Error::from_errno(EACCES), dir / "fresh"));
  EXPECT_TRUE(
      is_transient_scan_error(Error::from_errno(EPERM).context("Open failed"), dir / "fresh"));
}

struct ReconcileFixture : ScanFixture {
  // watched_roots: the folders the native watcher holds (none unless given).
  ReconcileReport run(std::vector<fs::path> extra = {}, std::vector<fs::path> watched_roots = {}) {
    auto context = snapshot_scan_context(*w.state);
    return reconcile_task(ReconcileJob{context.config, std::move(extra), w.state, context.engine,
                                       context.config_generation, 7, 9, std::move(watched_roots)});
  }
  // Counts the activity lines equal to kReconcileFolderUnreadable. Activity builds up across runs,
  // so callers compare against an earlier count.
  std::size_t unreadable_lines() {
    return w.read([](RuntimeData& d) {
      return static_cast<std::size_t>(
          std::count_if(d.activity.begin(), d.activity.end(),
                        [](const Activity& a) { return a.message == kReconcileFolderUnreadable; }));
    });
  }
};

TEST_F(ReconcileFixture, FindsFilesInEveryConfiguredFolder) {
  fs::create_directories(w.watched / "sub" / "deeper");
  write_file(w.watched / "sub" / "deeper" / "eicar.txt", testkit::antivirus_test_file());
  write_file(w.watched / "clean.txt", "hello");
  w.set_config([&](Config& c) { c.watch_paths.push_back(c.watch_paths[0]); });  // walked twice
  auto report = run();
  EXPECT_EQ(report.failures, 0u);
  EXPECT_EQ(report.retries, 0u);
  EXPECT_FALSE(report.abandoned);
  EXPECT_EQ(report.last_error, std::nullopt);
  EXPECT_EQ(report.reconcile_mark, 7u);
  EXPECT_EQ(report.dirty_mark, 9u);
  EXPECT_EQ(w.pending_threats(), 1u);
  // Four scans: clean.txt and eicar.txt, each walked twice through the duplicated root. The repeat
  // of the pending threat is not recorded again, so only one threat is pending.
  EXPECT_EQ(scanned(), 4u);
}

TEST_F(ReconcileFixture, MissingFolderIsLeftToTheWatcherAndTheRestGoesOn) {
  // A missing folder is the watcher's to report and retry; a failure here would make another
  // pass over every other watched file due 30 s later, for as long as it stays missing.
  write_file(w.watched / "eicar.txt", testkit::antivirus_test_file());
  // The missing folder comes first in the list, so the walk must continue past it to reach the
  // watched folder.
  w.set_config([&](Config& c) { c.watch_paths.insert(c.watch_paths.begin(), w.dir / "missing"); });
  for (const auto& held :
       {std::vector<fs::path>{}, std::vector<fs::path>{fs::canonical(w.watched)}}) {
    auto report = run({w.watched / "also-missing.txt"}, held);
    EXPECT_EQ(report.failures, 0u);
    EXPECT_EQ(report.last_error, std::nullopt);
    EXPECT_EQ(unreadable_lines(), 0u);
    EXPECT_EQ(w.pending_threats(), 1u);
  }

  w.set_config([&](Config& c) { c.watch_paths.clear(); });
  // With no configured folder, the run neither fails nor is abandoned.
  auto empty = run();
  EXPECT_EQ(empty.failures, 0u);
  EXPECT_FALSE(empty.abandoned);
}

TEST_F(ReconcileFixture, UnreadableFoldersCountUnlessTheWatcherReportsThem) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  struct Case {
    const char* what;
    bool locked_root;  // else a folder below the root is locked
    bool held;         // the watcher holds the root
    std::uint64_t failures;
  } cases[] = {
      {"root the watcher holds", true, true, 1},
      {"root the watcher reports unavailable", true, false, 0},
      {"folder below a held root", false, true, 1},
      {"folder below a root the watcher does not hold", false, false, 1},
  };
  const fs::path root = w.dir / "second";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(root / "inner");
    const fs::path locked = c.locked_root ? root : root / "inner";
    w.set_config([&](Config& config) { config.watch_paths = {root}; });
    // Baseline taken per case, because the activity lines from earlier cases remain.
    const auto lines = unreadable_lines();
    const auto held = c.held ? std::vector<fs::path>{fs::canonical(root)} : std::vector<fs::path>{};
    fs::permissions(locked, fs::perms::none);
    auto report = run({}, held);
    // Permissions are restored before any assertion, so the next case can recreate the folder even
    // if this one fails.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(report.failures, c.failures);
    EXPECT_EQ(report.last_error.has_value(), c.failures > 0);
    EXPECT_EQ(unreadable_lines(), lines + c.failures);
  }
}

TEST_F(ReconcileFixture, RetriesThenFailsAndStopsOnAConfigurationChange) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_file(w.watched / "locked.bin", "data");
  fs::permissions(w.watched / "locked.bin", fs::perms::none);
  auto started = std::chrono::steady_clock::now();
  auto report = run();
  // The run retries three times before giving up, so it takes at least 1750 ms. Only the lower
  // bound is checked, because a busy machine can stretch the waits.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1750));
  EXPECT_EQ(report.retries, 3u);
  EXPECT_EQ(report.failures, 1u);
  EXPECT_EQ(report.last_error, "Permission denied (os error 13)");

  // Still freshly changed, so retried again; the saved configuration ends the wait.
  std::thread saver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Bumping the generation makes the running job's snapshot stale. The bump lands while the job
    // waits to retry the still-fresh locked file, so the job is abandoned before it reaches
    // "never-checked".
    w.state->config_generation.fetch_add(1);
  });
  auto stopped = run({w.watched / "never-checked"});
  saver.join();
  EXPECT_TRUE(stopped.abandoned);
  EXPECT_EQ(stopped.failures, 0u);
}

}  // namespace
}  // namespace quenvor
