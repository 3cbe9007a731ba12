// The checks of running programs, a lane of their own: what each check leaves, what is left alone
// and by what, how a program whose path cannot be read is judged through its process, the
// bounded queue, and that none of it touches the file monitor's counters or status.
#include "monitor/program_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

  void SetUp() override {
    fs::create_directories(tools);
    fs::create_directories(images);
  }
  void start(std::size_t capacity = kProgramQueueCapacity,
             MonitorClock::duration failed_wait = kFirstFailedCheckWait) {
    lane.emplace(w.state, failed_wait, capacity);
  }
  // One sample's offer under the live configuration; waits until every check it queued ended.
  void offer(const std::vector<RunningProgram>& programs,
             MonitorClock::time_point now = MonitorClock::now()) {
    const Config config = w.config();
    lane->offer(programs, w.state->config_generation.load(), w.state->engine(),
                ExclusionsByName(config), now);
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
// now; and for that path only, not for every name of the same file.
TEST_F(ProgramChecksTest, ExclusionsAndTheStateFolderAreDecidedByThePathItWasStartedFrom) {
  fs::create_directories(tools / "excluded");
  w.set_config([&](Config& c) { c.exclusions = {tools / "excluded"}; });
  start();

  // A program started from the excluded folder is not read.
  write_file(tools / "excluded" / "agent", testkit::antivirus_test_file());
  offer({running(tools / "excluded" / "agent")});
  EXPECT_EQ(scanned(), 0u);
  // The very same file, linked into a folder that is not excluded and run from there: judged.
  fs::create_hard_link(tools / "excluded" / "agent", tools / "agent");
  offer({running(tools / "excluded" / "agent"), running(tools / "agent", tools / "agent", 2)});
  ASSERT_EQ(pending().size(), 1u);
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

// A program that cannot be checked is said once per version in the activity log, in plain words,
// and tried again after its back-off; none of it reaches the file monitor.
TEST_F(ProgramChecksTest, AProgramThatCannotBeCheckedIsSaidOnceAndTriedAgainAfterAWait) {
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
  const auto start_time = MonitorClock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunningProgram program = running(c.program);
    offer({program}, start_time);
    const auto said = activity_starting(kProgramNotChecked);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.front(), c.said);
    // Tried again at later samples, each after its back-off (1 s, then 2 s, 4 s): not said
    // again.
    const auto entries = said.size();
    offer({program}, start_time + 10s);
    offer({program}, start_time + 20s);
    offer({program}, start_time + 60s);
    EXPECT_EQ(activity_starting(kProgramNotChecked).size(), entries);
  }
  EXPECT_EQ(scanned(), 0u);
  EXPECT_EQ(pending().size(), 0u);
  expect_monitor_untouched();
}

// The queue holds what it can; the rest wait for the next sample, uncounted.
TEST_F(ProgramChecksTest, ProgramsBeyondTheQueueWaitForTheNextSample) {
  std::vector<RunningProgram> programs;
  for (int i = 0; i < 5; ++i) {
    write_file(tools / ("p" + std::to_string(i)), "program " + std::to_string(i));
  }
  let_settle();
  for (int i = 0; i < 5; ++i) programs.push_back(running(tools / ("p" + std::to_string(i))));
  start(/*capacity=*/2);
  offer(programs);
  EXPECT_EQ(scanned(), 2u);
  offer(programs);
  EXPECT_EQ(scanned(), 4u);
  offer(programs);
  EXPECT_EQ(scanned(), 5u);
  offer(programs);
  EXPECT_EQ(scanned(), 5u);
  expect_monitor_untouched();
}

}  // namespace
}  // namespace quenvor
