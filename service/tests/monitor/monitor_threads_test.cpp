// The watcher thread and the change coordinator running together over a worker state, with
// the test facility (to feed overflows and errors) or real inotify.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "monitor/monitor.h"
#include "monitor/reconcile.h"
#include "support/monitor_support.h"

namespace quenvor {
namespace {

using namespace monitor_test;
using namespace std::chrono_literals;
using testkit::write_file;

struct MonitorFixture : ::testing::Test {
  WorkerState w;
  std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
  std::optional<MonitorThreads> threads;

  void start(bool real_inotify = false, std::chrono::milliseconds watcher_pass = 500ms,
             std::chrono::milliseconds failed_check_wait = kFirstFailedCheckWait) {
    MonitorEnvironment environment;
    environment.watcher_pass = watcher_pass;
    environment.failed_check_wait = failed_check_wait;
    if (!real_inotify) environment.facility = facility;
    // An empty process table: executables of processes started elsewhere on the machine would
    // otherwise be queued and counted.
    environment.tables = SystemTables{w.dir / "proc", w.dir / "net"};
    threads.emplace(start_monitor(w.state, environment));
  }
  void TearDown() override {
    w.state->request_shutdown();
    if (threads) threads->join();
  }
  MonitoringStatus monitoring() {
    return w.read([](RuntimeData& d) { return d.monitoring; });
  }
  bool watcher_active() {
    return w.read([](RuntimeData& d) { return d.watcher_active; });
  }
  std::optional<std::string> watcher_error() {
    return w.read([](RuntimeData& d) { return d.watcher_error; });
  }
  std::uint64_t scanned() {
    return w.read([](RuntimeData& d) { return d.scanned_total; });
  }
  bool healthy() { return monitoring().health == Health::Healthy; }

  // A process in the fake process table, running `exe` (none: its executable cannot be read).
  // It appears whole: a sample never sees it without its executable.
  void add_process(int pid, const std::optional<fs::path>& exe) {
    const fs::path staged = w.dir / "staging" / std::to_string(pid);
    fs::create_directories(staged);
    std::string stat = std::to_string(pid) + " (prog) S";
    for (int field = 4; field <= 21; ++field) stat += " 0";
    write_file(staged / "stat", stat + " " + std::to_string(1000 + pid) + " 0 0\n");
    if (exe) fs::create_symlink(*exe, staged / "exe");
    fs::create_directories(w.dir / "proc");
    fs::rename(staged, w.dir / "proc" / std::to_string(pid));
  }
  // Waits until a statistics sample has seen this many processes (and so has queued the
  // executables of the new ones).
  bool sampled(std::uint64_t processes) {
    return eventually(
        [&] { return w.read([](RuntimeData& d) { return d.process_count; }) == processes; });
  }
  // Waits until files written before this call have settled (see kSettledAge).
  static void let_settle() {
    const auto written = std::chrono::system_clock::now();
    ASSERT_TRUE(eventually(
        [&] { return std::chrono::system_clock::now() - written > kSettledAge + 100ms; }, 10s));
  }
};

// Records every published health value, to see the course through "recovering".
class HealthTrail {
 public:
  explicit HealthTrail(WorkerState& w)
      : thread_([this, &w] {
          while (!stop_) {
            Health h = w.read([](RuntimeData& d) { return d.monitoring.health; });
            {
              std::lock_guard lock(mutex_);
              if (seen_.empty() || seen_.back() != h) seen_.push_back(h);
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~HealthTrail() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Health> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Health> seen_;
  std::thread thread_;
};

TEST_F(MonitorFixture, FirstPassRegistersAndReconciles) {
  fs::create_directories(w.dir / "second");
  w.set_config([&](Config& c) { c.watch_paths.push_back(w.dir / "second"); });
  EXPECT_EQ(monitoring().health, Health::Starting);
  start();
  ASSERT_TRUE(eventually([&] { return healthy(); }));
  EXPECT_TRUE(watcher_active());
  EXPECT_EQ(w.read([](RuntimeData& d) { return d.watched_roots; }),
            (std::vector<fs::path>{fs::canonical(w.watched), fs::canonical(w.dir / "second")}));
  EXPECT_GE(w.signals().reconcile_requests.load(), 2u);
  EXPECT_EQ(w.signals().dropped_events.load(), 0u);
  EXPECT_EQ(w.signals().rewatch_requests.load(), 0u);
  EXPECT_TRUE(w.has_activity(
      "Native file monitoring registered; checking watched folders for missed changes."));
  EXPECT_TRUE(w.has_activity(kReconcileComplete));
  EXPECT_EQ(monitoring().recovery_count, 1u);
}

TEST_F(MonitorFixture, OverflowAndWatchErrorsLeadToReconciliation) {
  start();
  ASSERT_TRUE(eventually([&] { return healthy(); }));
  const auto recoveries = monitoring().recovery_count;
  {
    HealthTrail trail(w);
    ChangeEvent overflow;
    overflow.kind = ChangeKind::Other;
    overflow.rescan = true;
    facility->deliver(overflow);
    EXPECT_EQ(w.signals().dropped_events.load(), 1u);
    ASSERT_TRUE(
        eventually([&] { return monitoring().recovery_count == recoveries + 1 && healthy(); }));
    auto seen = trail.seen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), Health::Recovering), seen.end());
  }

  // An error delivery: the watcher is rebuilt and the folders reconciled again.
  facility->deliver(std::unexpected(Error("queue lost")));
  EXPECT_EQ(w.signals().dropped_events.load(), 2u);
  EXPECT_EQ(w.signals().rewatch_requests.load(), 1u);
  ASSERT_TRUE(eventually([&] { return facility->with([](auto& s) { return s.created; }) == 2; }));
  ASSERT_TRUE(
      eventually([&] { return monitoring().recovery_count >= recoveries + 2 && healthy(); }));
  EXPECT_EQ(facility->with([](auto& s) { return s.alive; }), 1);
}

TEST_F(MonitorFixture, UnavailableFoldersAndWatcherRetryWithBackoff) {
  // The only folder exists but cannot be watched: no watcher is held, and each attempt tries
  // it again on a new native watcher.
  const fs::path locked = w.dir / "locked";
  fs::create_directories(locked);
  facility->with([&](auto& s) { s.refused_roots.insert(fs::canonical(locked)); });
  w.set_config([&](Config& c) { c.watch_paths = {locked}; });
  start();
  ASSERT_TRUE(eventually([&] { return watcher_error().has_value(); }));
  EXPECT_EQ(*watcher_error(), "Some watched folders are unavailable; retrying automatically: " +
                                  fs::canonical(locked).string() + ": watch refused");
  EXPECT_FALSE(watcher_active());
  ASSERT_TRUE(eventually([&] { return monitoring().health == Health::Degraded; }));
  // The attempts go on, each wait twice the one before: 0.5, 1, then 2 s at least. (Lower
  // bounds only: a busy machine can make the waits longer, never shorter.)
  // Each attempt's watcher, holding no root, is dropped right after its attempt.
  ASSERT_TRUE(eventually(
      [&] { return facility->with([](auto& s) { return s.created >= 4 && s.alive == 0; }); }));
  const auto at = facility->with([](auto& s) { return s.created_at; });
  EXPECT_GE(at[1] - at[0], 500ms);
  EXPECT_GE(at[2] - at[1], 1s);
  EXPECT_GE(at[3] - at[2], 2s);

  // The folder can be watched again: the next attempt watches it, without a new
  // configuration, and the error goes after a clean reconciliation.
  facility->with([](auto& s) { s.refused_roots.clear(); });
  ASSERT_TRUE(eventually([&] { return watcher_active() && !watcher_error(); }));
  ASSERT_TRUE(eventually([&] { return healthy(); }));
  EXPECT_EQ(monitoring().last_error, std::nullopt);
}

// The number of activity lines that announce a registration.
std::ptrdiff_t registered_lines(WorkerState& w) {
  return w.read([](RuntimeData& d) {
    return std::count_if(d.activity.begin(), d.activity.end(),
                         [](const Activity& a) { return a.message == kWatchRegisteredActivity; });
  });
}

TEST_F(MonitorFixture, AMissingFolderCostsNoRegistrationUntilItAppears) {
  // The watched tree needs more than half of the watches there are: a second set of its
  // watches beside the one in force would not fit.
  for (int i = 0; i < 40; ++i) write_file(w.watched / ("note-" + std::to_string(i)), "text");
  const fs::path tree = fs::canonical(w.watched);
  facility->with([&](auto& s) {
    s.watch_cost[tree] = 60;
    s.watch_limit = 100;
  });
  const fs::path missing = w.dir / "missing";
  w.set_config([&](Config& c) { c.watch_paths.push_back(missing); });
  auto created = [&] { return facility->with([](auto& s) { return s.created; }); };
  auto idle = [&] {
    auto m = monitoring();
    return m.recovery_count >= 1 && !m.recovery_in_progress && m.queue_depth == 0;
  };
  const auto started = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(eventually([&] { return created() == 1 && idle(); }));
  const auto scanned_before = scanned();
  const auto requests_before = w.signals().reconcile_requests.load();
  EXPECT_EQ(registered_lines(w), 1);
  EXPECT_EQ(scanned_before, 40u);

  // Watch through the attempts after 0.5, 1.5, 3.5 and 7.5 s (at the earliest; a busy machine
  // makes them later, so at least the first ones fall within): each looks at the missing folder
  // only. The tree stays watched all along, with one set of watches.
  bool inactive_seen = false;
  while (std::chrono::steady_clock::now() - started < 8s) {
    inactive_seen = inactive_seen || !watcher_active();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(inactive_seen);
  EXPECT_EQ(created(), 1);
  EXPECT_EQ(facility->with([&](auto& s) { return s.placed; }), std::vector<fs::path>{tree});
  EXPECT_EQ(facility->with([](auto& s) { return s.peak_watches; }), 60);
  EXPECT_EQ(w.signals().reconcile_requests.load(), requests_before);
  EXPECT_EQ(registered_lines(w), 1);
  EXPECT_EQ(scanned(), scanned_before);
  EXPECT_EQ(*watcher_error(), "Some watched folders are unavailable; retrying automatically: " +
                                  missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(monitoring().scan_failures, 0u);

  // The folder appears: the next attempt registers again, once, and the pass that follows
  // finds what was written into it. The watcher in force went before the new watches were
  // placed, so both sets never stood together.
  fs::create_directories(missing);
  write_file(missing / "eicar.com", testkit::antivirus_test_file());
  ASSERT_TRUE(eventually([&] {
    return w.pending_threats() == 1 &&
           w.read([](RuntimeData& d) { return d.watched_roots.size(); }) == 2;
  }));
  EXPECT_EQ(created(), 2);
  EXPECT_EQ(facility->with([](auto& s) { return s.alive; }), 1);
  EXPECT_EQ(facility->with([](auto& s) { return s.peak_watches; }), 61);
  EXPECT_EQ(watcher_error(), std::nullopt);
  EXPECT_EQ(registered_lines(w), 2);
}

TEST_F(MonitorFixture, AFolderThatCannotBeWatchedIsRetriedAlone) {
  const fs::path tree = fs::canonical(w.watched);
  const fs::path locked = w.dir / "locked";
  fs::create_directories(locked);
  facility->with([&](auto& s) { s.refused_roots.insert(fs::canonical(locked)); });
  w.set_config([&](Config& c) { c.watch_paths.push_back(locked); });
  start();
  // Its watch is tried again at each attempt (after 0.5 and 1.5 s), on the watcher in force;
  // the tree's watches are not placed again.
  ASSERT_TRUE(eventually([&] {
    return facility->with([&](auto& s) { return s.placements_of(fs::canonical(locked)); }) >= 3 &&
           monitoring().recovery_count >= 1;
  }));
  const auto requests = w.signals().reconcile_requests.load();
  EXPECT_EQ(facility->with([&](auto& s) { return s.placements_of(tree); }), 1);
  EXPECT_EQ(facility->with([](auto& s) { return s.created; }), 1);
  EXPECT_EQ(registered_lines(w), 1);
  EXPECT_EQ(w.read([](RuntimeData& d) { return d.watched_roots; }), std::vector<fs::path>{tree});
  EXPECT_EQ(*watcher_error(), "Some watched folders are unavailable; retrying automatically: " +
                                  fs::canonical(locked).string() + ": watch refused");

  // It can be watched now: the next attempt adds it to the watcher in force, in configuration
  // order, and what changed in it meanwhile is looked for.
  facility->with([](auto& s) { s.refused_roots.clear(); });
  ASSERT_TRUE(eventually([&] { return !watcher_error(); }));
  EXPECT_EQ(w.read([](RuntimeData& d) { return d.watched_roots; }),
            (std::vector<fs::path>{tree, fs::canonical(locked)}));
  EXPECT_EQ(facility->with([&](auto& s) { return s.placements_of(tree); }), 1);
  EXPECT_EQ(facility->with([](auto& s) { return s.created; }), 1);
  EXPECT_GT(w.signals().reconcile_requests.load(), requests);
  EXPECT_EQ(registered_lines(w), 2);
  ASSERT_TRUE(eventually([&] { return healthy(); }));
}

// With protection on and no folder configured the status says why nothing is watched; with
// protection off nothing is to be watched, so the reason goes, and it comes back with
// protection.
TEST_F(MonitorFixture, NoFolderToWatchIsAReasonOnlyWhileProtectionIsOn) {
  const std::string reason(kNoFolderToWatch);
  const auto reason_shown = [&] {
    const auto m = monitoring();
    return watcher_error() == reason && m.last_error == reason && m.health == Health::Degraded;
  };
  w.set_config([](Config& c) { c.watch_paths.clear(); });
  start();
  ASSERT_TRUE(eventually(reason_shown));

  w.set_config([](Config& c) { c.protection_enabled = false; });
  EXPECT_TRUE(eventually([&] {
    const auto m = monitoring();
    return m.health == Health::Disabled && !m.last_error && !watcher_error();
  })) << monitoring().last_error.value_or("");

  w.set_config([](Config& c) { c.protection_enabled = true; });
  EXPECT_TRUE(eventually(reason_shown));
}

TEST_F(MonitorFixture, WatcherThatCannotBeCreatedIsReported) {
  facility->with([](auto& s) { s.refuse_create = true; });
  start();
  ASSERT_TRUE(eventually([&] { return watcher_error().has_value(); }));
  EXPECT_EQ(*watcher_error(),
            "File watcher unavailable; retrying automatically: fake facility refused");
  EXPECT_TRUE(
      w.has_activity("A watched folder is unavailable. File monitoring will retry automatically."));
  ASSERT_TRUE(eventually([&] { return monitoring().last_error == watcher_error(); }));
  EXPECT_EQ(monitoring().health, Health::Degraded);
}

// Every unavailable folder is named in watcher_error, in configuration order, joined with
// "; "; the whole text, prefix included, is cut to its first 500 characters, or fewer where an
// escape in a folder's name would be cut.
TEST_F(MonitorFixture, TheUnavailableFoldersAreNamedJoinedAndCut) {
  const std::string missing = ": No such file or directory (os error 2)";
  const std::string base = w.dir.path().string() + "/";
  std::vector<fs::path> folders;
  std::string whole = "Some watched folders are unavailable; retrying automatically: ";
  const auto add = [&](const std::string& name, const std::string& shown) {
    if (!folders.empty()) whole += "; ";
    folders.push_back(base + name);
    whole += base + shown + missing;
  };
  // A backslash and a "; " in a name can pass neither for an escape nor for another entry.
  add("back\\slash", "back\\\\slash");
  add("semi; colon", "semi\\u{3b} colon");
  add(std::string(40, 'a'), std::string(40, 'a'));
  // This one's escape of a line feed starts at the 500th character.
  const std::size_t fill = 499 - (whole.size() + 2 + base.size());
  ASSERT_LT(fill, 250u);
  add(std::string(fill, 'z') + "\nend", std::string(fill, 'z') + "\\nend");
  ASSERT_EQ(whole.substr(499, 2), "\\n");
  add(std::string(40, 'b'), std::string(40, 'b'));
  w.set_config([&](Config& c) { c.watch_paths = folders; });
  start();
  ASSERT_TRUE(eventually([&] { return watcher_error().has_value(); }));
  EXPECT_EQ(*watcher_error(), whole.substr(0, 499));
}

TEST_F(MonitorFixture, VanishedRootIsNoticedAndRegisteredAgain) {
  fs::create_directories(w.dir / "second");
  w.set_config([&](Config& c) { c.watch_paths.push_back(w.dir / "second"); });
  start();
  ASSERT_TRUE(eventually([&] { return healthy(); }));
  fs::remove(w.dir / "second");
  ASSERT_TRUE(eventually([&] { return watcher_error().has_value(); }));
  EXPECT_EQ(*watcher_error(), "Some watched folders are unavailable; retrying automatically: " +
                                  (w.dir / "second").string() +
                                  ": No such file or directory (os error 2)");
  EXPECT_TRUE(watcher_active());  // the other folder is still watched
  EXPECT_EQ(w.read([](RuntimeData& d) { return d.watched_roots; }),
            std::vector<fs::path>{fs::canonical(w.watched)});
}

// A folder removed from the configuration is not reported as unavailable once the
// configuration is saved, also while the watcher has not yet acted on it (here held in its
// registration): its error speaks of the configuration before.
TEST_F(MonitorFixture, AFolderTakenOutOfTheConfigurationIsNoLongerReported) {
  w.set_config([&](Config& c) { c.watch_paths.push_back(w.dir / "missing"); });
  start();
  const auto names_missing = [&] {
    const auto error = monitoring().last_error;
    return error && error->find((w.dir / "missing").string()) != std::string::npos;
  };
  ASSERT_TRUE(eventually(names_missing));

  facility->with([](auto& s) { s.hold_create = true; });
  w.set_config([&](Config& c) { c.watch_paths = {fs::canonical(w.watched)}; });
  ASSERT_TRUE(eventually([&] { return facility->with([](auto& s) { return s.creation_held; }); }));
  EXPECT_TRUE(eventually([&] { return !names_missing(); }, 5s))
      << "still reported: " << monitoring().last_error.value_or("");
  facility->release_creation();
  EXPECT_TRUE(eventually([&] { return healthy(); }));
}

// The watcher's error and its roots go out together: a reader looking as often as it can while a
// folder vanishes and comes back never sees it named unavailable while the roots still list it,
// nor listed while it is named unavailable.
TEST_F(MonitorFixture, TheWatcherStateIsPublishedWhole) {
  const fs::path second = w.dir / "second";
  fs::create_directories(second);
  const fs::path root = fs::canonical(second);
  w.set_config([&](Config& c) { c.watch_paths.push_back(second); });
  start(false, 20ms);
  ASSERT_TRUE(eventually([&] { return healthy(); }));
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!stop) {
      w.read([&](RuntimeData& d) {
        const bool named =
            d.watcher_error && d.watcher_error->find(root.string()) != std::string::npos;
        const bool listed = std::find(d.watched_roots.begin(), d.watched_roots.end(), root) !=
                            d.watched_roots.end();
        if (named == listed) ++mixed;
        return 0;
      });
    }
  });
  const auto named = [&] {
    const auto error = watcher_error();
    return error && error->find(root.string()) != std::string::npos;
  };
  for (int round = 0; round < 5; ++round) {
    fs::remove(second);
    ASSERT_TRUE(eventually(named));
    fs::create_directories(second);
    ASSERT_TRUE(eventually([&] { return !named(); }));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

TEST_F(MonitorFixture, ARootMadeAnewAtItsPathIsRegisteredAgain) {
  // The folder's parent is renamed and the path made again: the path reads as before, but the
  // watch follows the old folder.
  const fs::path inbox = w.dir / "parent" / "inbox";
  fs::create_directories(inbox);
  w.set_config([&](Config& c) { c.watch_paths = {inbox}; });
  start();
  ASSERT_TRUE(eventually([&] { return healthy(); }));
  const auto requests = w.signals().reconcile_requests.load();
  fs::rename(w.dir / "parent", w.dir / "parent-old");
  fs::create_directories(inbox);
  // The new registration's watcher made, its watch placed and the reconciliation asked for:
  // waited for together, since each comes a moment after the one before.
  ASSERT_TRUE(eventually([&] {
    return facility->with([&](auto& s) {
      return s.created == 2 && s.placements_of(fs::canonical(inbox)) == 2;
    }) && w.signals().reconcile_requests.load() >= requests + 2;
  }));
  EXPECT_EQ(facility->with([](auto& s) { return s.alive; }), 1);
  ASSERT_TRUE(eventually([&] { return healthy(); }));
  EXPECT_EQ(watcher_error(), std::nullopt);
  EXPECT_EQ(w.read([](RuntimeData& d) { return d.watched_roots; }),
            std::vector<fs::path>{fs::canonical(inbox)});
}

TEST_F(MonitorFixture, ProtectionOffStopsWatchingAndScanning) {
  start(true);
  ASSERT_TRUE(eventually([&] { return healthy(); }));
  w.set_config([](Config& c) { c.protection_enabled = false; });
  ASSERT_TRUE(
      eventually([&] { return !watcher_active() && monitoring().health == Health::Disabled; }));
  EXPECT_TRUE(w.read([](RuntimeData& d) { return d.watched_roots.empty(); }));
  const auto before = scanned();
  write_file(w.watched / "eicar.com", testkit::antivirus_test_file());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(scanned(), before);
  EXPECT_EQ(w.pending_threats(), 0u);

  // Back on: the reconciliation that follows finds the file written meanwhile.
  w.set_config([](Config& c) { c.protection_enabled = true; });
  ASSERT_TRUE(eventually([&] { return w.pending_threats() == 1; }));
  EXPECT_TRUE(watcher_active());
}

TEST_F(MonitorFixture, RealWatchFindsDetectionsAndJudgesSettledFilesOnce) {
  write_file(w.watched / "before-start.com", testkit::antivirus_test_file());
  start(true);
  ASSERT_TRUE(eventually([&] { return w.pending_threats() == 1 && healthy(); }));

  write_file(w.watched / "clean.txt", "nothing to see");
  write_file(w.watched / "fresh.com", testkit::antivirus_test_file());
  ASSERT_TRUE(eventually([&] { return w.pending_threats() == 2; }));

  // Written in many small appends: checked once, after it settles.
  ASSERT_TRUE(eventually(
      [&] { return monitoring().queue_depth == 0 && monitoring().workers_active == 0; }));
  const auto before = scanned();
  auto longest_pause = std::chrono::steady_clock::duration::zero();
  const auto began = std::chrono::steady_clock::now();
  {
    std::ofstream out(w.watched / "slow.com", std::ios::binary);
    auto last = began;
    for (char c : testkit::antivirus_test_file()) {
      out.put(c).flush();
      const auto now = std::chrono::steady_clock::now();
      longest_pause = std::max(longest_pause, now - last);
      last = now;
      std::this_thread::sleep_for(20ms);
    }
  }
  const auto writing = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(eventually([&] { return w.pending_threats() == 3; }));
  std::this_thread::sleep_for(1s);
  // A machine so busy that this thread stalled for about the quiet time (600 ms), or that the
  // writing outlasted the longest wait (5 s), rightly gets scans of the unfinished file too.
  if (longest_pause < 300ms && writing < 4s) {
    EXPECT_EQ(scanned(), before + 1);
  } else {
    EXPECT_GE(scanned(), before + 1) << "the writer was held up: scans of the unfinished file "
                                        "are allowed";
  }

  // A folder created after start is watched.
  fs::create_directories(w.watched / "later" / "inner");
  write_file(w.watched / "later" / "inner" / "new.com", testkit::antivirus_test_file());
  ASSERT_TRUE(eventually([&] { return w.pending_threats() == 4; }));
}

TEST_F(MonitorFixture, ShutdownLeavesADisabledRecord) {
  start();
  ASSERT_TRUE(eventually([&] { return healthy(); }));
  w.state->request_shutdown();
  threads->join();
  auto last = monitoring();
  EXPECT_EQ(last.health, Health::Disabled);
  EXPECT_EQ(last.queue_depth, 0u);
  EXPECT_EQ(last.workers_active, 0u);
  EXPECT_EQ(last.recovery_count, 1u);
  EXPECT_TRUE(watcher_active());  // the watcher's last values stay
}

// Counts the reads of the files of one folder, by any process, from its construction on. A check
// of a small file reads it once; it also opens it twice (the second time to see that it did not
// change), and the opens, watched but not counted, keep the reads of two checks from being
// merged into one event.
class FileReads {
 public:
  explicit FileReads(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_ACCESS | IN_OPEN | IN_ONLYDIR), 0)
        << folder;
  }
  ~FileReads() { ::close(fd_); }
  // Reads of `name` so far.
  std::size_t of(const std::string& name) {
    alignas(inotify_event) char buffer[16 * 1024];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && (event->mask & IN_ACCESS)) ++reads_[event->name];
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return reads_[name];
  }

 private:
  int fd_;
  std::map<std::string, std::size_t> reads_;
};

// A build or a test suite starts the same program again and again: each start used to queue it
// for a check, so the monitor read the same unchanged file over and over (a test suite's
// 90 MiB test programs, hundreds of times) and fell behind on a busy machine.
TEST_F(MonitorFixture, AProgramStartedAgainAndAgainIsCheckedOnceUntilItChanges) {
  const fs::path tools = w.dir / "tools";
  fs::create_directories(tools);
  write_file(tools / "build-tool", "a program");
  let_settle();  // only a file whose times have settled is remembered
  FileReads reads(tools);

  add_process(1, std::nullopt);  // the first sample's table, against which new ones are told
  start(false, 20ms);            // a statistics sample every 200 ms
  ASSERT_TRUE(sampled(1));
  add_process(2, tools / "build-tool");
  ASSERT_TRUE(eventually([&] { return threads->program_checks().checked().size() == 1; }, 30s));
  EXPECT_EQ(reads.of("build-tool"), 1u);

  // Started again, three times, each seen by a sample of its own: not read again.
  for (int pid = 3; pid <= 5; ++pid) {
    add_process(pid, tools / "build-tool");
    ASSERT_TRUE(sampled(static_cast<std::uint64_t>(pid)));
  }
  EXPECT_FALSE(eventually([&] { return reads.of("build-tool") > 1; }, 3s))
      << "checked again: " << reads.of("build-tool") << " reads";

  // Rebuilt: another version, checked again.
  write_file(tools / "build-tool", "a program, rebuilt");
  const std::size_t before = reads.of("build-tool");
  add_process(6, tools / "build-tool");
  EXPECT_TRUE(eventually([&] { return reads.of("build-tool") > before; }, 30s));
}

// A clean program that cannot be checked (its name is not UTF-8, or its file cannot be read) runs
// beside a watched folder: its failed checks used to take the file monitor's way (a failure, a
// recheck, a reconciliation that failed on it again), so every watched file was read again every
// half minute for as long as it ran. Now the monitor stays healthy, reads nothing again, and the
// activity log says once why the program is not checked.
TEST_F(MonitorFixture, AProgramThatCannotBeCheckedCostsTheWatchedFoldersNothing) {
  const fs::path tools = w.dir / "tools";
  fs::create_directories(tools);
  std::vector<fs::path> programs{tools / "bad\xff-name"};
  if (::geteuid() != 0) programs.push_back(tools / "unreadable");  // root reads every file
  for (const fs::path& program : programs) write_file(program, "a clean program");
  if (::geteuid() != 0) fs::permissions(tools / "unreadable", fs::perms::none);
  for (int i = 0; i < 20; ++i) write_file(w.watched / ("file" + std::to_string(i)), "data");
  let_settle();
  FileReads watched_reads(w.watched);

  add_process(1, std::nullopt);
  start(false, 20ms, 200ms);  // a sample every 200 ms; tried again after 0.2, 0.4, 0.8 s...
  ASSERT_TRUE(eventually([&] { return healthy(); }));
  ASSERT_TRUE(sampled(1));
  const MonitoringStatus before = monitoring();
  const auto reconcile = w.signals().reconcile_requests.load();
  std::size_t reads = 0;
  for (int i = 0; i < 20; ++i) reads += watched_reads.of("file" + std::to_string(i));

  int pid = 1;
  for (const fs::path& program : programs) add_process(++pid, program);
  ASSERT_TRUE(sampled(static_cast<std::uint64_t>(pid)));
  ASSERT_TRUE(eventually([&] {
    return w.read([](RuntimeData& d) {
      return std::count_if(d.activity.begin(), d.activity.end(), [](const Activity& a) {
        return a.message.starts_with(kProgramNotChecked);
      });
    }) == static_cast<long>(programs.size());
  }));
  // Some 20 samples later: nothing has changed.
  for (int more = 0; more < 4; ++more) {
    add_process(++pid, std::nullopt);
    ASSERT_TRUE(sampled(static_cast<std::uint64_t>(pid)));
  }
  ASSERT_TRUE(eventually([&] { return threads->program_checks().waiting() == 0; }));
  const MonitoringStatus after = monitoring();
  EXPECT_EQ(after.health, Health::Healthy);
  EXPECT_EQ(after.scan_failures, before.scan_failures);
  EXPECT_EQ(after.recovery_count, before.recovery_count);
  EXPECT_EQ(after.last_error, std::nullopt);
  EXPECT_EQ(w.signals().reconcile_requests.load(), reconcile);
  std::size_t reads_after = 0;
  for (int i = 0; i < 20; ++i) reads_after += watched_reads.of("file" + std::to_string(i));
  EXPECT_EQ(reads_after, reads) << "the watched files were read again";
  EXPECT_EQ(w.read([](RuntimeData& d) {
    return std::count_if(d.activity.begin(), d.activity.end(), [](const Activity& a) {
      return a.message.starts_with(kProgramNotChecked);
    });
  }),
            static_cast<long>(programs.size()))
      << "said once per program";
}

}  // namespace
}  // namespace quenvor

namespace quenvor {
namespace {

// Programs that keep running are judged once, however they got past the checks so far: running
// before the monitor's first sample, or with their check dropped. At rest nothing is read again:
// neither a judged program, nor one that is excluded or above the size limit.
TEST_F(MonitorFixture, RunningProgramsAreReadOnceAndNotAgainAtRest) {
  const fs::path tools = w.dir / "tools";
  fs::create_directories(tools / "excluded");
  const std::vector<std::string> names{"editor", "shell", "player"};
  for (const auto& name : names) write_file(tools / name, "a program called " + name);
  write_file(tools / "excluded" / "agent", testkit::antivirus_test_file());
  write_file(tools / "large", std::string(200, 'x'));
  w.set_config([&](Config& c) {
    c.exclusions = {tools / "excluded"};
    c.max_file_bytes = 100;
  });
  let_settle();
  FileReads reads(tools);
  FileReads excluded_reads(tools / "excluded");

  // All of them run before the first sample.
  int pid = 0;
  for (const auto& name : names) add_process(++pid, tools / name);
  add_process(++pid, tools / "excluded" / "agent");
  add_process(++pid, tools / "large");
  start(false, 20ms);  // a statistics sample every 200 ms
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(eventually([&] { return reads.of(name) == 1; }, 30s)) << "never judged";
  }
  // Judged, and the large one counted as skipped.
  ASSERT_TRUE(eventually([&] { return scanned() == names.size() + 1; }, 30s)) << scanned();

  // Five more samples, each seen (a process added without a readable executable): nothing is
  // read or counted again.
  for (int more = 0; more < 5; ++more) {
    add_process(++pid, std::nullopt);
    ASSERT_TRUE(sampled(static_cast<std::uint64_t>(pid)));
  }
  ASSERT_TRUE(eventually([&] { return threads->program_checks().waiting() == 0; }));
  for (const auto& name : names) EXPECT_EQ(reads.of(name), 1u) << name;
  EXPECT_EQ(reads.of("large"), 0u);
  EXPECT_EQ(excluded_reads.of("agent"), 0u);
  EXPECT_EQ(scanned(), names.size() + 1);
  EXPECT_EQ(w.pending_threats(), 0u);
}

}  // namespace
}  // namespace quenvor
