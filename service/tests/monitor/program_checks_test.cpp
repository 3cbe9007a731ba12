// The checks of running programs, a lane of their own: what each check leaves, what is left alone
// and by what, how a program whose path cannot be read is judged through its process, a file that
// changes while it is read, a check that throws, the bounded queue and its order, and that none
// of it touches the file monitor's counters or status.
#include "monitor/program_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/monitor_support.h"

namespace quenvor {
namespace {

using namespace monitor_test;
using namespace std::chrono_literals;
using testkit::write_file;

// A process as a sample sees it: it runs the file `image` (its executable link, here a plain
// path to that file, as a fake /proc gives) and was started from `started_from`.
RunningProgram running(const fs::path& image, const fs::path& started_from, pid_t pid = 4242) {
  RunningProgram program;
  program.pid = pid;
  program.start_ticks = 1000 + static_cast<std::uint64_t>(pid);
  program.started_from = started_from;
  program.image = version_following_links(image).value();
  program.image_link = image;
  program.deleted = !fs::exists(fs::symlink_status(started_from));
  return program;
}
RunningProgram running(const fs::path& file) { return running(file, file); }

struct ProgramChecksTest : ::testing::Test {
  WorkerState w;
  fs::path tools = w.dir / "tools";
  fs::path images = w.dir / "images";  // files that only processes still reach
  std::optional<ProgramChecks> lane;
  // The lane's clock, which the tests move.
  std::atomic<MonitorClock::rep> ticks{MonitorClock::now().time_since_epoch().count()};
  // The file name of each program whose check began, in order.
  std::mutex checks_mutex;
  std::vector<std::string> checks;
  // Runs as each check begins, after it was counted.
  std::function<void(const ProgramJob&)> on_check;

  void SetUp() override {
    fs::create_directories(tools);
    fs::create_directories(images);
  }
  void TearDown() override { lane.reset(); }
  MonitorClock::time_point clock() const {
    return MonitorClock::time_point(MonitorClock::duration(ticks.load()));
  }
  void advance(MonitorClock::duration by) { ticks += by.count(); }
  void start(std::size_t capacity = kProgramQueueCapacity,
             MonitorClock::duration failed_wait = kFirstFailedCheckWait) {
    ProgramChecksOptions options;
    options.failed_check_wait = failed_wait;
    options.capacity = capacity;
    options.clock = [this] { return clock(); };
    options.on_check = [this](const ProgramJob& job) {
      {
        std::lock_guard lock(checks_mutex);
        checks.push_back(job.started_from.filename().string());
      }
      if (on_check) on_check(job);
    };
    lane.emplace(w.state, std::move(options));
  }
  std::vector<std::string> checks_begun() {
    std::lock_guard lock(checks_mutex);
    return checks;
  }
  std::size_t checks_of(const std::string& name) {
    const auto begun = checks_begun();
    return static_cast<std::size_t>(std::count(begun.begin(), begun.end(), name));
  }
  // One sample's offer at the lane's clock under the live configuration, without waiting.
  void offer_only(const std::vector<RunningProgram>& programs) {
    const Config config = w.config();
    lane->offer(programs, w.state->config_generation.load(), w.state->engine(),
                ExclusionsByName(config), clock());
  }
  // The same; then waits until every check it queued has ended.
  void offer(const std::vector<RunningProgram>& programs) {
    offer_only(programs);
    ASSERT_TRUE(eventually([&] { return lane->waiting() == 0; }));
  }
  bool has_verdict(const FileVersion& version) {
    return lane->checked().has_verdict(version, w.state->config_generation.load(),
                                       w.state->engine());
  }
  std::uint64_t scanned() {
    return w.read([](RuntimeData& d) { return d.scanned_total; });
  }
  std::vector<Threat> pending() {
    return w.read([](RuntimeData& d) {
      std::vector<Threat> found;
      for (const auto& t : d.threats)
        if (t.status == "pending") found.push_back(t);
      return found;
    });
  }
  std::vector<std::string> activity_starting(std::string_view prefix) {
    return w.read([&](RuntimeData& d) {
      std::vector<std::string> found;
      for (const auto& a : d.activity)
        if (a.message.starts_with(prefix)) found.push_back(a.message);
      return found;
    });
  }
  // Waits until files written before this call have settled (see kSettledAge).
  static void let_settle() {
    const auto written = std::chrono::system_clock::now();
    ASSERT_TRUE(eventually(
        [&] { return std::chrono::system_clock::now() - written > kSettledAge + 100ms; }, 10s));
  }
  // Nothing of the lane shows in the file monitor's counters or status.
  void expect_monitor_untouched() {
    EXPECT_EQ(w.signals().dropped_events.load(), 0u);
    EXPECT_EQ(w.signals().reconcile_requests.load(), 0u);
    const MonitoringStatus status = w.read([](RuntimeData& d) { return d.monitoring; });
    EXPECT_EQ(status.scan_failures, 0u);
    EXPECT_EQ(status.queue_depth, 0u);
    EXPECT_EQ(status.last_error, std::nullopt);
  }
};

// Which checks leave a verdict for the version (or settle it), and a version with a verdict is
// not read again.
TEST_F(ProgramChecksTest, WhatEachCheckLeaves) {
  for (const char* name : {"clean", "allowed"})
    write_file(tools / name, std::string("a program ") + name);
  write_file(tools / "detected", testkit::antivirus_test_file());
  write_file(tools / "large", std::string(200, 'x'));
  let_settle();
  const auto allowed = scan_file(*w.state->engine(), tools / "allowed", w.config());
  ASSERT_TRUE(allowed && allowed->clean());
  w.set_config([&](Config& c) {
    c.max_file_bytes = 100;
    c.allowed_hashes = {allowed->clean()->sha256};
  });
  start();
  struct Case {
    const char* name;
    bool verdict;
    bool read;  // counted as scanned
  };
  const std::vector<Case> cases{
      {"clean", true, true},
      {"detected", true, true},
      {"allowed", true, true},
      {"large", false, true},  // skipped by its size: settled, not read
  };
  std::vector<RunningProgram> programs;
  for (const Case& c : cases) programs.push_back(running(tools / c.name));
  offer(programs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_verdict(running(tools / c.name).image), c.verdict);
  }
  EXPECT_EQ(scanned(), cases.size());
  EXPECT_EQ(pending().size(), 1u);
  EXPECT_FALSE(pending().at(0).file_deleted);

  // The next samples read nothing: judged, or settled by its size.
  offer(programs);
  offer(programs);
  EXPECT_EQ(scanned(), cases.size());

  // A configuration saved: the next sample judges every program again.
  w.set_config([](Config&) {});
  offer(programs);
  EXPECT_EQ(scanned(), 2 * cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_verdict(running(tools / c.name).image), c.verdict);
  }
  expect_monitor_untouched();
}

// Left alone by the text of the path a program was started from, never by what stands there
// now; and for that path only, not for every name of the same file. The service's state folder
// is no such place: the service runs nothing from there, and any program of the user may.
TEST_F(ProgramChecksTest, ExclusionsAreDecidedByThePathItWasStartedFrom) {
  fs::create_directories(tools / "excluded");
  w.set_config([&](Config& c) { c.exclusions = {tools / "excluded"}; });
  start();

  // A program started from within the state folder is judged like any other.
  write_file(w.data / "hidden-tool", testkit::antivirus_test_file() + " in the state folder");
  offer({running(w.data / "hidden-tool")});
  ASSERT_EQ(pending().size(), 1u) << "a program run from the state folder went unjudged";
  EXPECT_EQ(pending().at(0).path, w.data / "hidden-tool");
  fs::remove(w.data / "hidden-tool");

  // A program started from the excluded folder is not read.
  write_file(tools / "excluded" / "agent", testkit::antivirus_test_file());
  offer({running(tools / "excluded" / "agent")});
  EXPECT_EQ(scanned(), 1u);
  // The very same file, linked into a folder that is not excluded and run from there: judged.
  fs::create_hard_link(tools / "excluded" / "agent", tools / "agent");
  offer({running(tools / "excluded" / "agent"), running(tools / "agent", tools / "agent", 2)});
  ASSERT_EQ(pending().size(), 2u);
  EXPECT_EQ(pending().at(0).path, tools / "agent");

  // A program whose file was deleted after its start, and a link put at its path into the
  // excluded folder or the state folder: it is still judged, from its running content.
  struct Case {
    const char* name;
    fs::path link_to;
  };
  const std::vector<Case> cases{{"to-excluded", tools / "excluded"}, {"to-state", w.data}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = images / c.name;
    write_file(image, testkit::antivirus_test_file() + c.name);
    const fs::path started_from = tools / c.name / "dropper";
    fs::create_symlink(c.link_to, tools / c.name);
    write_file(c.link_to / "dropper", "whatever stands there now");
    offer({running(image, started_from)});
    bool found = false;
    for (const Threat& threat : pending()) {
      if (threat.path != started_from) continue;
      found = true;
      EXPECT_TRUE(threat.file_deleted) << "another file stands at its path";
    }
    EXPECT_TRUE(found) << "left unjudged";
    fs::remove(c.link_to / "dropper");
  }
  expect_monitor_untouched();
}

// A program whose file is gone from its path is judged through its process; a file that changed
// its own mode or times since the sample is still its file. (A folder closed after the start is
// the process-level test's: only the real /proc reaches a file through a closed folder.)
TEST_F(ProgramChecksTest, AProgramIsJudgedThroughItsProcessWhenItsPathFailsIt) {
  start();
  // Gone from its path, and it changes its own file's mode and times after the sample.
  const fs::path image = images / "self-touching";
  write_file(image, testkit::antivirus_test_file());
  const RunningProgram sampled = running(image, tools / "self-touching");
  ASSERT_TRUE(sampled.deleted);
  fs::permissions(image, fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), nullptr, 0), 0);
  let_settle();
  const FileVersion touched = version_following_links(image).value();
  ASSERT_NE(touched, sampled.image);
  offer({sampled});
  ASSERT_EQ(pending().size(), 1u) << "not judged";
  EXPECT_EQ(pending().at(0).path, tools / "self-touching");
  EXPECT_TRUE(pending().at(0).file_deleted);
  // Its verdict is for the version read, which the next sample sees.
  EXPECT_TRUE(has_verdict(touched));
  expect_monitor_untouched();
}

// A program that cannot be checked is said once in the activity log, in plain words, and tried
// again after its back-off, not before; none of it reaches the file monitor.
TEST_F(ProgramChecksTest, AProgramThatCannotBeCheckedIsSaidOnceAndTriedAgainAfterItsBackoff) {
  struct Case {
    const char* what;
    fs::path program;
    std::string said;
  };
  std::vector<Case> cases{
      {"a name that is not UTF-8", tools / "bad\xff-name\n",
       std::string(kProgramNotChecked) + (tools / "bad\xEF\xBF\xBD-name\\n").string() + ": " +
           std::string(kProgramNameNotUtf8) + std::string(kProgramNotCheckedEnd)}};
  if (::geteuid() != 0) {  // root reads every file
    cases.push_back({"unreadable", tools / "unreadable",
                     std::string(kProgramNotChecked) + (tools / "unreadable").string() + ": " +
                         std::string(kProgramNotReadable) + std::string(kProgramNotCheckedEnd)});
  }
  for (const Case& c : cases) write_file(c.program, "a program");
  if (::geteuid() != 0) fs::permissions(tools / "unreadable", fs::perms::none);
  let_settle();
  start(kProgramQueueCapacity, 1s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunningProgram program = running(c.program);
    const std::string name = c.program.filename().string();
    offer({program});
    ASSERT_EQ(checks_of(name), 1u);
    const auto said = activity_starting(kProgramNotChecked);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.front(), c.said);
    // Samples every half second: tried again once each wait (1 s, 2 s, 4 s) has passed, and
    // not before; never said again.
    std::size_t tries = 1;
    for (const auto wait : {1s, 2s, 4s}) {
      SCOPED_TRACE(wait.count());
      for (auto waited = 500ms; waited < wait; waited += 500ms) {
        advance(500ms);
        offer({program});
        EXPECT_EQ(checks_of(name), tries) << "tried before its wait had passed";
      }
      advance(500ms);
      offer({program});
      EXPECT_EQ(checks_of(name), ++tries) << "not tried again once its wait had passed";
    }
    EXPECT_EQ(activity_starting(kProgramNotChecked).size(), said.size());
  }
  EXPECT_EQ(scanned(), 0u);
  EXPECT_EQ(pending().size(), 0u);
  expect_monitor_untouched();
}

// A file that changes while it is read (a /proc file grows as it is read, as a file whose times
// another program keeps moving does) is judged from the bytes read: a clean reading is no
// verdict, the program is tried again after its back-off, and the activity log says once, in
// plain words, that its file kept changing. (The detection that stands in such bytes is the
// process-level test's.)
TEST_F(ProgramChecksTest, AProgramWhoseFileChangesWhileItIsReadIsTriedAgainAfterItsBackoff) {
  start(kProgramQueueCapacity, 1s);
  const RunningProgram program = running("/proc/self/status");
  offer({program});
  ASSERT_EQ(checks_of("status"), 1u);
  EXPECT_EQ(scanned(), 1u) << "its bytes were judged";
  EXPECT_FALSE(has_verdict(program.image));
  const std::string said = std::string(kProgramNotChecked) +
                           "/proc/self/status: " + std::string(kProgramKeptChanging) +
                           std::string(kProgramNotCheckedEnd);
  EXPECT_EQ(activity_starting(kProgramNotChecked), std::vector<std::string>{said});
  advance(500ms);
  offer({program});
  EXPECT_EQ(checks_of("status"), 1u) << "read again before its back-off had passed";
  advance(500ms);
  offer({program});
  EXPECT_EQ(checks_of("status"), 2u);
  EXPECT_EQ(activity_starting(kProgramNotChecked).size(), 1u) << "said once";
  expect_monitor_untouched();
}

// A check that throws (out of memory reading a large program, say) ends as failed, said once,
// with its back-off; the lane goes on with the next program.
TEST_F(ProgramChecksTest, ACheckThatThrowsEndsAsFailedAndTheLaneGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"thrown-out-of-memory", [] { throw std::bad_alloc(); }, std::string(kProgramOutOfMemory)},
      {"thrown-error", [] { throw std::runtime_error("a fault"); },
       std::string(kProgramCheckThrew) + "a fault)"},
  };
  for (const Case& c : cases)
    write_file(tools / c.name, testkit::antivirus_test_file() + " " + c.name);
  write_file(tools / "next", testkit::antivirus_test_file() + " next");
  let_settle();
  std::atomic<bool> raising{true};
  on_check = [&](const ProgramJob& job) {
    if (!raising) return;
    for (const Case& c : cases)
      if (job.started_from.filename() == c.name) c.raise();
  };
  start(kProgramQueueCapacity, 1s);
  std::vector<RunningProgram> programs;
  for (const Case& c : cases) programs.push_back(running(tools / c.name));
  programs.push_back(running(tools / "next"));
  offer(programs);
  ASSERT_EQ(pending().size(), 1u) << "the lane did not go on";
  EXPECT_EQ(pending().at(0).path, tools / "next");
  std::vector<std::string> said;
  for (const Case& c : cases)
    said.push_back(std::string(kProgramNotChecked) + (tools / c.name).string() + ": " + c.reason +
                   std::string(kProgramNotCheckedEnd));
  auto logged = activity_starting(kProgramNotChecked);
  std::sort(logged.begin(), logged.end());
  std::sort(said.begin(), said.end());
  EXPECT_EQ(logged, said);

  // Not tried again before the back-off; after it, judged.
  raising = false;
  offer(programs);
  EXPECT_EQ(pending().size(), 1u);
  advance(1s);
  offer(programs);
  EXPECT_EQ(pending().size(), 1u + cases.size());
  EXPECT_EQ(activity_starting(kProgramNotChecked).size(), cases.size());
  expect_monitor_untouched();
}

// The queue holds what it can: a sample that finds it full leaves the rest for the next sample,
// uncounted.
TEST_F(ProgramChecksTest, ASampleThatFindsTheQueueFullLeavesTheRestForTheNextSample) {
  std::vector<RunningProgram> programs;
  for (int i = 0; i < 5; ++i)
    write_file(tools / ("p" + std::to_string(i)), "program " + std::to_string(i));
  let_settle();
  for (int i = 0; i < 5; ++i) programs.push_back(running(tools / ("p" + std::to_string(i))));
  // The first check holds the lane until the test lets it go.
  std::mutex hold_mutex;
  std::condition_variable released;
  bool held = false;
  bool go = false;
  on_check = [&](const ProgramJob&) {
    std::unique_lock lock(hold_mutex);
    if (held) return;
    held = true;
    released.notify_all();
    released.wait(lock, [&] { return go; });
  };
  start(/*capacity=*/2);
  offer_only(programs);  // p0 under way, p1 queued
  {
    std::unique_lock lock(hold_mutex);
    ASSERT_TRUE(released.wait_for(lock, 20s, [&] { return held; }));
  }
  offer_only(programs);  // room for one: p2
  EXPECT_EQ(lane->waiting(), 3u);
  offer_only(programs);  // full: p3 and p4 wait
  EXPECT_EQ(lane->waiting(), 3u);
  {
    std::lock_guard lock(hold_mutex);
    go = true;
  }
  released.notify_all();
  ASSERT_TRUE(eventually([&] { return lane->waiting() == 0; }));
  EXPECT_EQ(checks_begun(), (std::vector<std::string>{"p0", "p1", "p2"}));
  EXPECT_EQ(scanned(), 3u);
  offer(programs);
  EXPECT_EQ(scanned(), 5u);
  offer(programs);
  EXPECT_EQ(scanned(), 5u);
  expect_monitor_untouched();
}

// A program never checked in this epoch is claimed before one checked again, and among equals the
// one that has waited longest goes first: programs wanted at every sample cannot keep a new one
// out. (The checks again here are of programs whose names cannot be shown, tried again once their
// back-off has passed.)
TEST_F(ProgramChecksTest, ANewProgramGoesFirstAndThenTheLongestWaiting) {
  for (const char* name : {"again-a\xff", "again-b\xff"}) write_file(tools / name, "a program");
  for (const char* name : {"new-c", "new-d"})
    write_file(tools / name, std::string("program ") + name);
  let_settle();
  const RunningProgram a = running(tools / "again-a\xff", tools / "again-a\xff", 1);
  const RunningProgram b = running(tools / "again-b\xff", tools / "again-b\xff", 2);
  const RunningProgram c = running(tools / "new-c", tools / "new-c", 3);
  const RunningProgram d = running(tools / "new-d", tools / "new-d", 4);
  start(/*capacity=*/2, 1s);
  offer({a, b});
  ASSERT_EQ(checks_begun(), (std::vector<std::string>{"again-a\xff", "again-b\xff"}));

  // Both wanted again, and a new one after them in the process table: the new one first.
  advance(10s);
  offer({a, b, c});
  EXPECT_EQ(checks_begun(),
            (std::vector<std::string>{"again-a\xff", "again-b\xff", "new-c", "again-a\xff"}));
  // B was left for lack of room: it goes before A, which was checked a moment ago.
  advance(10s);
  offer({a, b, d});
  EXPECT_EQ(checks_begun(), (std::vector<std::string>{"again-a\xff", "again-b\xff", "new-c",
                                                      "again-a\xff", "new-d", "again-b\xff"}));
  expect_monitor_untouched();
}

}  // namespace
}  // namespace quenvor
