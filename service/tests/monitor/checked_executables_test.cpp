// Running programs' checks: a version is skipped once a check has given it a verdict in the
// current configuration and engine, while its check is under way, once it is settled, and while
// it waits after a failed check; everything else that runs is queued at every sample, so a
// program whose check was lost or ended without a verdict is queued again while it runs.
#include "monitor/checked_executables.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::shared_ptr<const Scanner> new_engine() {
  auto built = build_scanner(SignatureDatabase{}, "rule never { condition: false }");
  if (!built) throw std::runtime_error(built.error().message());
  return std::make_shared<const Scanner>(std::move(*built));
}

// A process running the file at `path`, as a sample sees it.
RunningProgram running(const fs::path& path, pid_t pid = 100) {
  RunningProgram program;
  program.pid = pid;
  program.started_from = path;
  program.image = version_following_links(path).value();
  program.image_link = path;
  return program;
}

// A program as a sample sees it, with a version that no file has.
RunningProgram made_up(const fs::path& path, std::uint64_t inode, bool deleted = false) {
  RunningProgram program;
  program.pid = static_cast<pid_t>(inode);
  program.started_from = path;
  program.deleted = deleted;
  program.image = FileVersion{{1, inode}, 10, 0, 0};
  return program;
}

struct CheckedExecutablesTest : ::testing::Test {
  testkit::TempDir dir;
  fs::path tool = dir / "tool";
  std::atomic<std::uint64_t> dropped{0}, reconcile{0}, rewatch{0};
  MonitorCounters counters{&dropped, &reconcile, &rewatch};
  std::shared_ptr<const Scanner> engine = new_engine();
  CheckedExecutables checked;
  MonitorClock::time_point now = MonitorClock::time_point{} + 1000h;
  // Well after the files were written: their versions have settled.
  std::chrono::system_clock::time_point later = std::chrono::system_clock::now() + 1h;

  void SetUp() override {
    testkit::write_file(tool, "a program");
    checked.use_epoch(1, engine);
  }
  // The paths one sample queues for these programs, through a channel of `capacity`.
  std::vector<fs::path> sample(
      const std::vector<RunningProgram>& programs, std::size_t capacity = 16,
      const std::function<bool(const fs::path&)>& left_alone = [](const fs::path&) {
        return false;
      }) {
    auto [sender, receiver] = make_path_change_channel(capacity);
    checked.queue_unjudged(programs, left_alone, sender, counters, now);
    std::vector<fs::path> sent;
    while (auto path = receiver.try_recv()) sent.push_back(std::move(*path));
    return sent;
  }
  std::size_t queued(const std::vector<RunningProgram>& programs) {
    return sample(programs).size();
  }
  void ended(const FileVersion& version, CheckEnd end, std::uint64_t generation = 1,
             const std::shared_ptr<const Scanner>& by = nullptr) {
    checked.check_ended(version, end, generation, by ? by : engine, later, now);
  }
  // A check of the file as it is now reached a verdict.
  void judged(const fs::path& path, std::uint64_t generation = 1,
              const std::shared_ptr<const Scanner>& by = nullptr,
              std::optional<std::chrono::system_clock::time_point> at = std::nullopt) {
    auto version = version_following_links(path);
    ASSERT_TRUE(version) << path;
    checked.check_ended(*version, CheckEnd::Judged, generation, by ? by : engine,
                        at.value_or(later), now);
  }
};

TEST_F(CheckedExecutablesTest, OnlyAVerdictKeepsARunningProgramFromBeingQueuedAgain) {
  // A program installed long ago: its version has settled, so only the missing verdict can
  // make it queued again.
  const RunningProgram installed = running("/bin/sh");
  EXPECT_EQ(queued({installed, running("/bin/sh", 101)}), 1u)
      << "two processes of one program in one sample";
  EXPECT_EQ(queued({installed}), 0u) << "in flight: its check has not ended";
  EXPECT_TRUE(checked.is_program_path("/bin/sh"));
  EXPECT_FALSE(checked.is_program_path(dir / "never-started"));
  ended(installed.image, CheckEnd::Unknown);  // its path was gone by the check, say
  EXPECT_FALSE(checked.is_program_path("/bin/sh"));
  EXPECT_EQ(queued({installed}), 1u) << "still running, still to be judged";
  judged("/bin/sh");
  EXPECT_EQ(queued({installed}), 0u);
  EXPECT_EQ(checked.size(), 1u);
  EXPECT_FALSE(checked.is_program_path("/bin/sh"));

  EXPECT_EQ(queued({running(tool)}), 1u);
  judged(tool);
  EXPECT_EQ(queued({running(tool)}), 0u);
  testkit::write_file(tool, "a program, rebuilt");
  EXPECT_EQ(queued({running(tool)}), 1u) << "another version";
  judged(tool);
  EXPECT_EQ(queued({running(tool)}), 0u);

  // A file changed a moment ago may change again without its times moving: not remembered.
  testkit::write_file(dir / "fresh", "just written");
  const RunningProgram fresh = running(dir / "fresh");
  EXPECT_EQ(queued({fresh}), 1u);
  judged(dir / "fresh", 1, nullptr, std::chrono::system_clock::now());
  EXPECT_EQ(queued({fresh}), 1u);
}

// A verdict stands for the configuration and the engine it was reached with, and only while
// they are the current ones.
TEST_F(CheckedExecutablesTest, AVerdictCountsOnlyInItsOwnEpoch) {
  const auto other_engine = new_engine();
  struct Case {
    const char* what;
    std::uint64_t verdict_generation;
    bool verdict_by_other_engine;
    std::uint64_t next_generation;
    bool next_engine_other;
    std::size_t queued;
  };
  const std::vector<Case> cases{
      {"same configuration and engine", 1, false, 1, false, 0},
      {"a check under an older configuration", 0, false, 1, false, 1},
      {"a check under a newer configuration", 2, false, 1, false, 1},
      {"a check with another engine", 1, true, 1, false, 1},
      {"a configuration saved since", 1, false, 2, false, 1},
      {"the engine replaced since", 1, false, 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    checked.use_epoch(1000, engine);  // a fresh, empty epoch
    checked.use_epoch(1, engine);
    judged(tool, c.verdict_generation, c.verdict_by_other_engine ? other_engine : engine);
    checked.use_epoch(c.next_generation, c.next_engine_other ? other_engine : engine);
    EXPECT_EQ(queued({running(tool)}), c.queued);
    auto version = version_following_links(tool);
    ASSERT_TRUE(version);
    EXPECT_EQ(checked.has_verdict(*version, c.next_generation,
                                  c.next_engine_other ? other_engine : engine),
              c.queued == 0);
  }

  // The engine dropped and another made: a new epoch, whatever address it has.
  auto short_lived = new_engine();
  checked.use_epoch(5, short_lived);
  judged(tool, 5, short_lived);
  EXPECT_EQ(queued({running(tool)}), 0u);
  short_lived.reset();
  checked.use_epoch(5, new_engine());
  EXPECT_EQ(queued({running(tool)}), 1u);
}

// A check under way keeps its program from being queued again, until it ends, until the
// coordinator says it dropped queued paths, until a new epoch, or, should the path have been
// lost without a word, until the mark times out.
TEST_F(CheckedExecutablesTest, AProgramInFlightIsQueuedAgainOnlyOnceItsCheckIsLost) {
  const RunningProgram program = running(tool);
  struct Case {
    const char* what;
    std::function<void()> lose;
    std::size_t queued;
  };
  const std::vector<Case> cases{
      {"nothing happened", [] {}, 0},
      {"less than the time-out later", [&] { now += kInFlightTimeout - 1s; }, 0},
      {"the time-out passed", [&] { now += kInFlightTimeout; }, 1},
      {"the coordinator dropped queued paths", [&] { checked.paths_dropped(); }, 1},
      {"its check ended without a verdict", [&] { ended(program.image, CheckEnd::Unknown); }, 1},
      {"a check in another epoch ended", [&] { ended(program.image, CheckEnd::Unknown, 7); }, 0},
      {"a new epoch", [&] { checked.use_epoch(2, engine); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    checked.use_epoch(1000, engine);
    checked.use_epoch(1, engine);
    ASSERT_EQ(queued({program}), 1u);
    c.lose();
    EXPECT_EQ(queued({program}), c.queued);
  }
}

// A check that failed is tried again while the program runs, after a wait: 30 s, doubled with
// each further failure up to an hour; while the coordinator retries a check, the program is not
// queued again. A new epoch ends the waits.
TEST_F(CheckedExecutablesTest, AFailedCheckIsTriedAgainAfterAWaitThatDoubles) {
  const RunningProgram program = running(tool);
  ASSERT_EQ(queued({program}), 1u);
  std::vector<std::chrono::seconds> waits;
  for (auto wait = kFirstFailedCheckWait; waits.size() < 10;
       wait = std::min<std::chrono::seconds>(wait * 2, kMaxFailedCheckWait))
    waits.push_back(wait);
  EXPECT_EQ(waits[1], 60s);
  EXPECT_EQ(waits.back(), 1h);
  for (const auto wait : waits) {
    SCOPED_TRACE(wait.count());
    ended(program.image, CheckEnd::Failed);
    EXPECT_FALSE(checked.is_program_path(tool));
    now += wait - 1s;
    EXPECT_EQ(queued({program}), 0u) << "too early";
    now += 1s;
    EXPECT_EQ(queued({program}), 1u);
  }

  // Asked to retry: still queued at its path and in flight while the coordinator retries it;
  // its last try failed, it waits.
  testkit::write_file(tool, "a program, rebuilt");
  const RunningProgram rebuilt = running(tool);
  EXPECT_EQ(queued({rebuilt}), 1u) << "another version, with waits of its own";
  ended(rebuilt.image, CheckEnd::Retried);
  ended(rebuilt.image, CheckEnd::Retried);
  EXPECT_TRUE(checked.is_program_path(tool));
  EXPECT_EQ(queued({rebuilt}), 0u);
  ended(rebuilt.image, CheckEnd::Failed);
  now += kFirstFailedCheckWait - 1s;
  EXPECT_EQ(queued({rebuilt}), 0u);
  now += 1s;
  EXPECT_EQ(queued({rebuilt}), 1u);

  // A verdict ends its waits, and so does a new epoch.
  ended(rebuilt.image, CheckEnd::Judged);
  EXPECT_EQ(queued({rebuilt}), 0u);
  checked.use_epoch(2, engine);
  EXPECT_EQ(queued({program}), 1u) << "a new epoch: no waiting an hour";
}

// A program that is never checked (excluded, the service's own) or whose check ends without a
// judgement that would come out the same every time (above the size limit) is settled for the
// epoch: nothing read, not queued at every sample.
TEST_F(CheckedExecutablesTest, SettledProgramsAreNotQueuedAgainUntilANewEpoch) {
  testkit::write_file(dir / "large", "a large program");
  const RunningProgram excluded = running(tool);
  const RunningProgram large = running(dir / "large");
  const auto left_alone = [&](const fs::path& path) { return path == tool; };
  EXPECT_EQ(sample({excluded, large}, 16, left_alone), std::vector<fs::path>{dir / "large"});
  ended(large.image, CheckEnd::Settled);
  for (int samples = 0; samples < 3; ++samples) {
    now += kInFlightTimeout;
    EXPECT_TRUE(sample({excluded, large}, 16, left_alone).empty());
  }
  checked.use_epoch(2, engine);
  EXPECT_EQ(sample({excluded, large}).size(), 2u);
}

// A program whose file is gone from where it was started is queued by that path, with what the
// scan worker needs to read it through its process. One path carries every version running
// from it, once per sample.
TEST_F(CheckedExecutablesTest, ProgramsWhoseFileIsGoneAreQueuedByTheirPath) {
  const RunningProgram old_copy = made_up(tool, 7, /*deleted=*/true);
  const RunningProgram current = running(tool);
  EXPECT_EQ(sample({old_copy, current, made_up(tool, 7, true)}), std::vector<fs::path>{tool});
  auto queued = checked.queued_at(tool);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->at_path, std::vector<FileVersion>{current.image});
  ASSERT_EQ(queued->gone.size(), 1u);
  EXPECT_EQ(queued->gone[0], old_copy);
  EXPECT_FALSE(checked.queued_at(dir / "elsewhere"));

  ended(old_copy.image, CheckEnd::Judged);
  queued = checked.queued_at(tool);
  ASSERT_TRUE(queued);
  EXPECT_TRUE(queued->gone.empty());
  EXPECT_EQ(queued->at_path, std::vector<FileVersion>{current.image});
}

TEST_F(CheckedExecutablesTest, ALostSendIsCountedAndQueuedAtTheNextSample) {
  testkit::write_file(dir / "second", "another program");
  const std::vector<RunningProgram> programs{running(dir / "second"), running(tool)};
  EXPECT_EQ(sample(programs, /*capacity=*/1).size(), 1u);
  EXPECT_EQ(dropped.load(), 1u);
  EXPECT_EQ(reconcile.load(), 1u);
  EXPECT_EQ(queued(programs), 1u) << "the one lost; the other is in flight";
}

TEST_F(CheckedExecutablesTest, IsBoundedAndStartsAgainWhenFull) {
  for (std::uint64_t i = 0; i <= kMaxCheckedExecutables; ++i) {
    checked.check_ended(FileVersion{{1, i}, 1, 0, 0}, CheckEnd::Judged, 1, engine, later);
  }
  EXPECT_LE(checked.size(), kMaxCheckedExecutables);
  EXPECT_GE(checked.size(), 1u);

  // So are the programs queued: the newest is always kept.
  std::vector<RunningProgram> programs;
  for (std::size_t i = 0; i <= kMaxCheckedExecutables; ++i)
    programs.push_back(made_up(dir / ("p" + std::to_string(i)), 100000 + i));
  EXPECT_EQ(sample(programs, kMaxCheckedExecutables + 1).size(), kMaxCheckedExecutables + 1);
  EXPECT_TRUE(checked.is_program_path(programs.back().started_from));
  EXPECT_FALSE(checked.is_program_path(programs.front().started_from));
}

}  // namespace
}  // namespace quenvor
