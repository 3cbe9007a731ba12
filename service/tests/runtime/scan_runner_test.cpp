/*
 * Exercises the scan runner end to end through RuntimeFixture: start_scan queues a job on the
 * pool, and the tests wait on the published ScanProgress and the activity list before checking
 * counters, threats, history and state.json. Pause, resume and cancel go through the shared
 * control word (set_scan_control, cancel_active_scan), and PoolGate holds a one-thread pool so a
 * control change lands before the job takes its first step. The walk's pruning, the estimate
 * arithmetic, wait_while_paused and update_scan_progress are also tested on their own. State is
 * read only through lock_state, so each check sees one consistent snapshot.
 */
#include "runtime/scan_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/scan_walk.h"
#include "runtime/state_files.h"
#include "support/runtime_testkit.h"

namespace quenvor {
namespace {

using namespace runtime_testkit;
using testkit::write_file;

// Every runner test uses the Custom kind, so only the roots vary between calls.
ScanRequest custom(std::vector<fs::path> paths) {
  return ScanRequest{ScanKind::Custom, std::move(paths)};
}

// Copies the progress under the state lock so it cannot change mid-copy; throwing when nothing is
// published turns a missing publication into a test failure rather than a null dereference.
ScanProgress published(RuntimeState& state) {
  auto data = state.lock_state();
  if (!data->scan) throw std::runtime_error("no scan published");
  return *data->scan;
}

// The scan has ended once its summary is the newest activity entry (it is logged last). A
// scan of thousands of files under the sanitizers on a busy machine may take minutes.
ScanProgress wait_for_end(RuntimeState& state) {
  EXPECT_TRUE(wait_until(
      [&] {
        // Repeated scans leave the previous summary at the front of the list, so checking for a
        // running scan first keeps a new scan that has not logged yet from passing as ended.
        if (is_scan_running(state)) return false;
        auto data = state.lock_state();
        // " checked, " occurs in both the completed and the cancelled summary, so this wait serves
        // either ending.
        return !data->activity.empty() &&
               data->activity.front().message.find(" checked, ") != std::string::npos;
      },
      std::chrono::minutes(3)));
  // Reads the report again after the wait, since the lambda only inspects and returns nothing.
  return published(state);
}

// A pause set through the control word shows up only once the job reaches its next check, so tests
// poll for the word rather than reading it once.
bool wait_for_state(RuntimeState& state, const std::string& word) {
  return wait_until([&] {
    auto data = state.lock_state();
    return data->scan && data->scan->state == word;
  });
}

// Index 0 is the newest message and back() the oldest, which the tests rely on when reading the
// summary and the start message.
std::vector<std::string> activity_messages(RuntimeState& state) {
  auto data = state.lock_state();
  std::vector<std::string> out;
  for (const auto& a : data->activity) out.push_back(a.message);
  return out;
}

// Keeps the blocking pool's only thread busy until released, so a started scan job waits.
struct PoolGate {
  // Set exactly once by release; the posted task blocks on its future until then.
  std::promise<void> release_promise;
  // Posting in the constructor queues the blocker ahead of any scan job started afterwards, so
  // with one pool thread that job cannot begin until release.
  explicit PoolGate(boost::asio::thread_pool& pool) {
    boost::asio::post(pool, [future = release_promise.get_future()] { future.wait(); });
  }
  void release() { release_promise.set_value(); }
};

// Names the files f0, f1, … and fills each with size copies of one letter that cycles through
// a..z; for example f27 holds 'b' bytes.
void make_files(const fs::path& dir, int count, std::size_t size) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i)
    write_file(dir / ("f" + std::to_string(i) + ".txt"), std::string(size, 'a' + i % 26));
}

// A folder that cannot be resolved fails the test and yields a default identity, so the caller
// still gets a value.
FileIdentity identity_of(const fs::path& folder) {
  auto identity = identity_following_links(folder);
  EXPECT_TRUE(identity) << folder;
  return identity.value_or(FileIdentity{});
}

// Root ignores permission bits, so the unreadable file and closed folder are only built without
// root, and the expected counts branch on the same flag.
TEST(ScanRunner, FixtureTreeCountsEveryKindOfEntry) {
  const bool unprivileged = geteuid() != 0;
  RuntimeFixture f;
  const fs::path tree = f.tmp / "tree";
  fs::create_directories(tree / "sub");
  write_file(tree / "a.txt", "hello");
  write_file(tree / "sub" / "b.txt", "world");
  write_file(tree / "sub" / "test.com", testkit::antivirus_test_file());
  write_file(tree / "big.bin", std::string(2048, 'z'));              // over the limit: skipped
  fs::create_symlink(tree / "a.txt", tree / "link-to-file");         // not counted
  fs::create_directory_symlink(tree / "sub", tree / "link-to-dir");  // not followed
  ASSERT_EQ(mkfifo((tree / "pipe").c_str(), 0600), 0);               // counted, refused: error
  write_file(tree / "bad-\xff-name.txt", "x");                       // not UTF-8: error
  fs::create_directories(tree / ".quenvor-hold-1234");               // in flight: left out
  write_file(tree / ".quenvor-hold-1234" / "sample.hold", testkit::antivirus_test_file());
  fs::create_directories(tree / "excluded");  // pruned
  write_file(tree / "excluded" / "c.txt", testkit::antivirus_test_file());
  if (unprivileged) {
    write_file(tree / "locked.txt", "x");  // counted, error
    ASSERT_EQ(chmod((tree / "locked.txt").c_str(), 0), 0);
    fs::create_directories(tree / "closed");  // one walk error
    write_file(tree / "closed" / "inside.txt", "x");
    ASSERT_EQ(chmod((tree / "closed").c_str(), 0), 0);
  }
  Config config = plain_config();
  // With the limit at 1024, the 2048-byte big.bin is skipped while the few-byte files are scanned.
  config.max_file_bytes = 1024;
  config.exclusions = {tree / "excluded"};
  f.write_config(config);
  auto state = f.load();
  // The staged file of a quarantine that is running is the service's own.
  const auto staged = state->lock_vault()->in_flight()->add(
      identity_of(tree / ".quenvor-hold-1234"), "sample.hold");

  // The state directory lies inside the scanned folder and is pruned too.
  auto id = start_scan(state, custom({f.tmp.path()}));
  // The error message is printed when the start is refused, which explains the failure.
  ASSERT_TRUE(id.has_value()) << id.error().message();
  ScanProgress report = wait_for_end(*state);

  EXPECT_EQ(report.id, *id);
  EXPECT_EQ(report.kind, ScanKind::Custom);
  EXPECT_EQ(report.state, "completed");
  // Counted files are a.txt, b.txt, test.com, big.bin, pipe and the bad name (6), plus locked.txt
  // without root (7); the link to a file, the pruned folders and the closed folder add none.
  EXPECT_EQ(report.total_files, unprivileged ? 7u : 6u);
  // Only a.txt, b.txt and test.com are checked; big.bin is skipped, while the pipe and bad name
  // end as errors.
  EXPECT_EQ(report.scanned, 3u);
  EXPECT_EQ(report.skipped, 1u);
  // The pipe and bad name give 2; without root, locked.txt and the unreadable folder add 2 more,
  // giving 4.
  EXPECT_EQ(report.errors, unprivileged ? 4u : 2u);
  EXPECT_EQ(report.threats, 1u);
  // After the end the current path and the estimate are cleared, and the finish time is set.
  EXPECT_FALSE(report.current_path);
  EXPECT_FALSE(report.estimated_remaining_seconds);
  ASSERT_TRUE(report.finished_at);

  auto data_threats = state->lock_state()->threats;
  ASSERT_EQ(data_threats.size(), 1u);
  EXPECT_EQ(data_threats[0].path, tree / "sub" / "test.com");
  // The lifetime total grows by the 3 checked files, not by skipped or failed entries.
  EXPECT_EQ(state->lock_state()->scanned_total, 3u);

  auto messages = activity_messages(*state);
  ASSERT_GE(messages.size(), 3u);
  // The summary lists checked, skipped, errors and findings in that order, with the same numbers
  // as the report.
  EXPECT_EQ(messages[0], std::string("Scan completed: 3 checked, 1 skipped, ") +
                             (unprivileged ? "4" : "2") + " errors, 1 findings.");
  // The threat message is logged before the summary, so it sits just behind it.
  EXPECT_EQ(messages[1], kThreatDetectedMessage);
  EXPECT_EQ(messages.back(), kScanStartedMessage);

  // The history holds the report and state.json was written at the end.
  EXPECT_EQ(state->lock_state()->history.at(0), report);
  // The file on disk must already hold the finished report, showing the save happens at the end of
  // the scan.
  auto saved = read_json_file<Saved>(state->state_dir / "state.json");
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  ASSERT_EQ(saved->history.size(), 1u);
  EXPECT_EQ(saved->history[0], report);
  EXPECT_EQ(saved->threats.size(), 1u);

  // The same file again: the report counts it, the threat list does not grow.
  ASSERT_TRUE(start_scan(state, custom({tree / "sub" / "test.com"})));
  ScanProgress again = wait_for_end(*state);
  EXPECT_EQ(again.threats, 1u);
  // A root that is a file is counted and scanned directly, without a walk.
  EXPECT_EQ(again.total_files, 1u);  // a root that is a file is counted and scanned
  // The report counts the finding again, but the stored threat list stays at one entry.
  EXPECT_EQ(state->lock_state()->threats.size(), 1u);
}

// With nothing counted there is no estimate, and the summary shows all zeros.
TEST(ScanRunner, EmptyRootCompletesWithZeroCounts) {
  RuntimeFixture f;
  fs::create_directories(f.tmp / "empty");
  auto state = f.load();
  ASSERT_TRUE(start_scan(state, custom({f.tmp / "empty"})));
  ScanProgress report = wait_for_end(*state);
  EXPECT_EQ(report.state, "completed");
  EXPECT_EQ(report.total_files, 0u);
  EXPECT_FALSE(report.estimated_remaining_seconds);
  EXPECT_EQ(activity_messages(*state).at(0),
            "Scan completed: 0 checked, 0 skipped, 0 errors, 0 findings.");
}

TEST(ScanRunner, RefusalsChangeNothing) {
  RuntimeFixture f;
  auto state = f.load();
  // A relative root is refused before any scan is published.
  auto relative = start_scan(state, custom({"relative/path"}));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message(), "Scan paths must be absolute");

  // The shutdown flag alone refuses new scans; afterwards no progress and no activity may be left
  // behind.
  state->shutting_down = true;
  auto late = start_scan(state, custom({f.tmp.path()}));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "Service is shutting down");
  EXPECT_FALSE(state->lock_state()->scan);
  EXPECT_TRUE(activity_messages(*state).empty());
}

TEST(ScanRunner, PauseHoldsTheCountersAndResumeFinishesTheScan) {
  // One pool thread lets the gate hold back the job, so the pause is already set when counting
  // starts.
  RuntimeFixture f(1);
  make_files(f.tmp / "tree", 50, 16);
  auto state = f.load();
  PoolGate gate(f.pool);
  ASSERT_TRUE(start_scan(state, custom({f.tmp / "tree"})));
  ASSERT_TRUE(set_scan_control(*state, kScanControlPaused));
  gate.release();

  ASSERT_TRUE(wait_for_state(*state, "paused"));
  ScanProgress held = published(*state);
  // Waiting 350 ms shows the paused job advances no counter during that time.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  ScanProgress still = published(*state);
  EXPECT_EQ(still.state, "paused");
  EXPECT_EQ(still.scanned, held.scanned);
  EXPECT_EQ(still.total_files, held.total_files);
  EXPECT_FALSE(still.total_files);  // paused in the counting pass

  // A paused scan still counts as running, so a second start is refused and the published id stays
  // the first scan's.
  auto second = start_scan(state, custom({f.tmp / "tree"}));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "A scan is already running");
  EXPECT_EQ(published(*state).id, held.id);

  ASSERT_TRUE(set_scan_control(*state, kScanControlRunning));
  ScanProgress report = wait_for_end(*state);
  EXPECT_EQ(report.state, "completed");
  EXPECT_EQ(report.total_files, 50u);
  EXPECT_EQ(report.scanned, 50u);
}

TEST(ScanRunner, PauseInTheScanPassHoldsTheCounters) {
  RuntimeFixture f;
  // 2500 files of 4096 bytes (about 10 MB) keep the scan pass long enough for a pause to land in
  // the middle of it.
  make_files(f.tmp / "tree", 2500, 4096);
  auto state = f.load();
  ASSERT_TRUE(start_scan(state, custom({f.tmp / "tree"})));
  // A checked file means counting has finished, so the pause falls in the scan pass.
  ASSERT_TRUE(wait_until([&] { return published(*state).scanned > 0; }));
  ASSERT_TRUE(set_scan_control(*state, kScanControlPaused)) << "the scan ended before the pause";
  ASSERT_TRUE(wait_for_state(*state, "paused"));
  ScanProgress held = published(*state);
  // The total is already known here because counting ended before the pause.
  EXPECT_EQ(held.total_files, 2500u);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(published(*state).scanned, held.scanned);
  EXPECT_LT(held.scanned, 2500u);

  ASSERT_TRUE(set_scan_control(*state, kScanControlRunning));
  ASSERT_TRUE(wait_until([&] { return published(*state).state != "paused"; }));
  // Resuming goes back to the scan pass instead of counting again.
  EXPECT_NE(published(*state).state, "enumerating");
  ScanProgress report = wait_for_end(*state);
  EXPECT_EQ(report.state, "completed");
  EXPECT_EQ(report.scanned, 2500u);
}

TEST(ScanRunner, CancelEndsTheScanAsCancelled) {
  struct Case {
    const char* name;
    bool pause_first;
  } cases[] = {{"cancel before the first entry", false}, {"cancel while paused", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f(1);
    make_files(f.tmp / "tree", 20, 16);
    auto state = f.load();
    PoolGate gate(f.pool);
    ASSERT_TRUE(start_scan(state, custom({f.tmp / "tree"})));
    if (c.pause_first) {
      ASSERT_TRUE(set_scan_control(*state, kScanControlPaused));
      gate.release();
      ASSERT_TRUE(wait_for_state(*state, "paused"));
      cancel_active_scan(*state);
    } else {
      cancel_active_scan(*state);
      gate.release();
    }
    ScanProgress report = wait_for_end(*state);
    EXPECT_EQ(report.state, "cancelled");
    EXPECT_EQ(report.scanned, 0u);
    EXPECT_EQ(report.total_files, 0u);
    EXPECT_EQ(state->lock_state()->history.at(0).state, "cancelled");
    EXPECT_EQ(activity_messages(*state).at(0),
              "Scan cancelled: 0 checked, 0 skipped, 0 errors, 0 findings.");
    // Once the scan has ended there is no active scan, so a resume is refused.
    EXPECT_FALSE(set_scan_control(*state, kScanControlRunning).has_value());
  }
}

TEST(ScanRunner, AScanStoppedByShutdownIsRecordedAsCancelled) {
  RuntimeFixture f(1);
  make_files(f.tmp / "tree", 20, 16);
  auto state = f.load();
  PoolGate gate(f.pool);
  ASSERT_TRUE(start_scan(state, custom({f.tmp / "tree"})));
  ASSERT_TRUE(set_scan_control(*state, kScanControlPaused));
  gate.release();
  ASSERT_TRUE(wait_for_state(*state, "paused"));
  // Shutdown ends a paused scan on its own and is recorded as a cancel.
  state->shutting_down = true;  // without a cancel of the control word
  ScanProgress report = wait_for_end(*state);
  EXPECT_EQ(report.state, "cancelled");
}

// A reader never sees a scan ended without its history entry, nor one ended that still counts
// as running (a new scan would be refused). A reader thread looks as often as it can while scans
// run one after another.
TEST(ScanRunner, TheEndOfAScanIsPublishedWhole) {
  RuntimeFixture f;
  fs::create_directories(f.tmp / "empty");
  auto state = f.load();
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    // Takes the lock on each pass so every snapshot is a whole one; before the first scan nothing
    // is published and nothing is counted.
    while (!stop) {
      auto data = state->lock_state();
      if (data->scan && data->scan->state != "running" && data->scan->state != "enumerating" &&
          data->scan->state != "paused" &&
          (data->history.empty() || data->history.front().id != data->scan->id || data->control))
        ++mixed;
    }
  });
  // Forty quick scans of an empty folder give the reader many chances to catch the end of a scan
  // half published.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(start_scan(state, custom({f.tmp / "empty"})));
    wait_for_end(*state);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

TEST(ScanRunner, HistoryKeepsTheNewest100) {
  RuntimeFixture f;
  Saved saved;
  // Starts from a full history of 100 saved reports.
  for (int i = 0; i < 100; ++i) saved.history.push_back(finished_report());
  f.write_saved(saved);
  fs::create_directories(f.tmp / "empty");
  auto state = f.load();
  auto id = start_scan(state, custom({f.tmp / "empty"}));
  ASSERT_TRUE(id.has_value());
  wait_for_end(*state);
  auto history = state->lock_state()->history;
  // The new report goes in front and the oldest saved one (index 99) is dropped, so saved[0] moves
  // to position 1 and saved[98] ends last.
  ASSERT_EQ(history.size(), kMaxHistory);
  EXPECT_EQ(history.front().id, *id);
  EXPECT_EQ(history[1].id, saved.history[0].id);
  EXPECT_EQ(history.back().id, saved.history[98].id);
  auto stored = read_json_file<Saved>(state->state_dir / "state.json");
  ASSERT_TRUE(stored.has_value());
  // The saved file matches the trimmed history held in memory.
  EXPECT_EQ(stored->history, history);
}

TEST(ScanRunner, EstimateArithmetic) {
  // The expected values fit remaining = (total − done) × elapsed ÷ done: (30 − 10) × 5.5 ÷ 10 =
  // 11.
  EXPECT_EQ(estimate_remaining_seconds(30, 10, 5.5), 11u);
  // Done beyond total, a NaN elapsed time or a negative one all yield 0 rather than a bogus value.
  EXPECT_EQ(estimate_remaining_seconds(30, 40, 5.5), 0u);
  EXPECT_EQ(estimate_remaining_seconds(30, 10, std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(estimate_remaining_seconds(30, 10, -1.0), 0u);
  // A result too large for uint64 is capped at its maximum.
  EXPECT_EQ(estimate_remaining_seconds(std::numeric_limits<std::uint64_t>::max(), 1, 1e30),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(ScanWalk, PrunesStateDirExclusionsPseudoFileSystemsAndFilesInFlight) {
  testkit::TempDir tmp;
  const fs::path root = tmp / "root";
  fs::create_directories(root / "state" / "quarantine");
  write_file(root / "state" / "state.json", "{}");
  fs::create_directories(root / "skip" / "deep");
  write_file(root / "skip" / "deep" / "f", "x");
  write_file(root / "kept.txt", "x");
  fs::create_directories(root / "other");
  write_file(root / "other" / "file", "x");
  fs::create_directory_symlink(root / "other", root / "to-other");
  // A hold folder of the service's with its staged file and a restore's temporary file, both
  // in flight; and the user's own folders and files with such names, which are not.
  const std::string hold = ".quenvor-hold-0f0e0d0c-0b0a-4908-8706-050403020100";
  fs::create_directories(root / "a" / hold);
  write_file(root / "a" / hold / "sample.hold", "x");
  write_file(root / "a" / ".quenvor-restore-1.tmp", "x");
  fs::create_directories(root / "b" / hold);
  write_file(root / "b" / hold / "sample.hold", "x");
  write_file(root / "b" / ".quenvor-restore-1.tmp", "x");
  fs::create_directories(root / ".quenvor-hold-1" / "x");
  fs::create_directories(root / ".vellicrast-hold-2");
  write_file(root / ".quenvor-hold-file", "x");
  // Each add returns a handle that keeps the entry registered while it lives; resetting staged and
  // temp below removes both entries.
  InFlightFiles in_flight;
  // Entries are keyed by the folder's identity plus a name, so the same-named files under b are
  // not in flight.
  auto staged = in_flight.add(identity_of(root / "a" / hold), "sample.hold");
  auto temp = in_flight.add(identity_of(root / "a"), ".quenvor-restore-1.tmp");
  Config config = plain_config();
  config.exclusions = {root / "skip"};

  // Each walk takes start/state as the state directory; every entry must come back as a value, not
  // an error, and is recorded relative to start.
  const auto walk_from = [&](const fs::path& start) {
    ScanWalk walk(start, start / "state", in_flight, config);
    std::set<std::string> seen;
    while (auto item = next_scan_entry(walk)) {
      EXPECT_TRUE(item->has_value());
      if (item->has_value()) seen.insert((*item)->path.lexically_relative(start).string());
    }
    return seen;
  };
  // The state directory and the excluded folder are absent entirely; to-other is listed but not
  // followed, and only a's staged and temporary files are left out.
  const std::set<std::string> expected = {".",
                                          "kept.txt",
                                          "other",
                                          "other/file",
                                          "to-other",
                                          "a",
                                          "a/" + hold,
                                          "b",
                                          "b/" + hold,
                                          "b/" + hold + "/sample.hold",
                                          "b/.quenvor-restore-1.tmp",
                                          ".quenvor-hold-1",
                                          ".quenvor-hold-1/x",
                                          ".vellicrast-hold-2",
                                          ".quenvor-hold-file"};
  EXPECT_EQ(walk_from(root), expected);
  // The same through a link to the root: the files in flight are still left out.
  fs::create_directory_symlink(root, tmp / "linked-root");
  // In-flight matching goes by file identity, not by path, so a root reached through a link still
  // leaves them out.
  EXPECT_EQ(walk_from(tmp / "linked-root"), expected);
  // Once they are no longer in flight, they are walked like anything else.
  staged = {};
  temp = {};
  auto all = expected;
  all.insert({"a/" + hold + "/sample.hold", "a/.quenvor-restore-1.tmp"});
  EXPECT_EQ(walk_from(root), all);

  // /proc and /run are pruned by whole path components, so /procfs/x is kept, and state-other is
  // not taken for the state directory.
  EXPECT_TRUE(is_pruned_scan_path("/proc/self/exe", "/nowhere", config));
  EXPECT_TRUE(is_pruned_scan_path("/run", "/nowhere", config));
  EXPECT_FALSE(is_pruned_scan_path("/procfs/x", "/nowhere", config));
  EXPECT_FALSE(is_pruned_scan_path("/home/u/state-other", "/home/u/state", config));
}

TEST(ScanControlWord, StoresOnlyWhileAScanRuns) {
  RuntimeFixture f;
  auto state = f.load();
  auto refused = set_scan_control(*state, kScanControlPaused);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "No active scan");
  cancel_active_scan(*state);  // silent without a scan
  EXPECT_FALSE(is_scan_running(*state));

  // Installing a control word by hand is enough for is_scan_running, so being running means a
  // control word is present.
  auto control = std::make_shared<ScanControl>(kScanControlRunning);
  state->lock_state()->control = control;
  EXPECT_TRUE(is_scan_running(*state));
  ASSERT_TRUE(set_scan_control(*state, kScanControlPaused));
  EXPECT_EQ(control->load(), kScanControlPaused);
  cancel_active_scan(*state);
  EXPECT_EQ(control->load(), kScanControlCancelled);
  ASSERT_TRUE(set_scan_control(*state, kScanControlRunning));  // a resume replaces the cancel
  EXPECT_EQ(control->load(), kScanControlRunning);
}

TEST(WaitWhilePaused, AnswersAtOnceWhenNotPaused) {
  RuntimeFixture f;
  auto state = f.load();
  ScanProgress progress = finished_report("running");
  ScanControl control(kScanControlRunning);
  // A running word returns true at once, while a cancel or the shutdown flag returns false; none
  // of these publishes anything.
  EXPECT_TRUE(wait_while_paused(*state, control, progress));
  control = kScanControlCancelled;
  EXPECT_FALSE(wait_while_paused(*state, control, progress));
  control = kScanControlRunning;
  state->shutting_down = true;
  EXPECT_FALSE(wait_while_paused(*state, control, progress));
  EXPECT_FALSE(state->lock_state()->scan);  // nothing published
}

TEST(WaitWhilePaused, PublishesPausedAndRestoresTheStateWord) {
  for (bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "scan pass" : "counting pass");
    RuntimeFixture f;
    auto state = f.load();
    ScanProgress progress = finished_report("enumerating");
    progress.total_files.reset();
    if (counted) {
      progress.state = "running";
      progress.total_files = 10;
    }
    ScanControl control(kScanControlPaused);
    // The resumer waits for the published pause before flipping the word, so the resume cannot
    // land before the wait has begun.
    std::thread resumer([&] {
      ASSERT_TRUE(wait_until([&] {
        auto data = state->lock_state();
        return data->scan && data->scan->state == "paused";
      }));
      control = kScanControlRunning;
    });
    EXPECT_TRUE(wait_while_paused(*state, control, progress));
    resumer.join();
    // The progress gets back the state word it had before the pause, but publishing that is left
    // to the caller.
    EXPECT_EQ(progress.state, counted ? "running" : "enumerating");
    EXPECT_EQ(state->lock_state()->scan->state, "paused");  // the restore is not published here
  }
}

TEST(WaitWhilePaused, ShutdownEndsAPausedScan) {
  RuntimeFixture f;
  auto state = f.load();
  ScanProgress progress = finished_report("running");
  ScanControl control(kScanControlPaused);
  std::thread stopper([&] {
    // Setting the flag after a delay makes it arrive while the wait is already inside its pause
    // loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    state->shutting_down = true;
  });
  EXPECT_FALSE(wait_while_paused(*state, control, progress));
  stopper.join();
  EXPECT_EQ(state->lock_state()->scan->state, "paused");
}

TEST(UpdateScanProgress, PublishesACopyWithElapsedSeconds) {
  RuntimeFixture f;
  auto state = f.load();
  ScanProgress progress = finished_report("running");
  update_scan_progress(*state, progress,
                       std::chrono::steady_clock::now() - std::chrono::milliseconds(2500));
  // 2500 ms gives 2 elapsed seconds, since the fraction is dropped, and the published copy matches
  // the updated progress.
  EXPECT_EQ(progress.elapsed_seconds, 2u);
  EXPECT_EQ(state->lock_state()->scan, progress);
}

}  // namespace
}  // namespace quenvor
