// New processes' executables: a version is skipped only once a check has given it a verdict in
// the current configuration and engine; queueing remembers nothing, so a path that is lost on
// its way, or whose check ends without a verdict, is queued again at the program's next start.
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

struct CheckedExecutablesTest : ::testing::Test {
  testkit::TempDir dir;
  fs::path tool = dir / "tool";
  std::atomic<std::uint64_t> dropped{0}, reconcile{0}, rewatch{0};
  MonitorCounters counters{&dropped, &reconcile, &rewatch};
  std::shared_ptr<const Scanner> engine = new_engine();
  CheckedExecutables checked;
  // Well after the files were written: their versions have settled.
  std::chrono::system_clock::time_point later = std::chrono::system_clock::now() + 1h;

  void SetUp() override {
    testkit::write_file(tool, "a program");
    checked.use_epoch(1, engine);
  }
  // How many paths `queue_new` sends for these executables, through a channel of `capacity`.
  std::size_t queued(std::vector<fs::path> executables, std::size_t capacity = 16) {
    auto [sender, receiver] = make_path_change_channel(capacity);
    checked.queue_new(std::move(executables), sender, counters);
    return receiver.size();
  }
  // A check of the file as it is now reached a verdict.
  void judged(const fs::path& path, std::uint64_t generation = 1,
              const std::shared_ptr<const Scanner>& by = nullptr,
              std::optional<std::chrono::system_clock::time_point> at = std::nullopt) {
    auto version = version_following_links(path);
    ASSERT_TRUE(version) << path;
    checked.remember(*version, generation, by ? by : engine, at.value_or(later));
  }
};

TEST_F(CheckedExecutablesTest, OnlyAVerdictKeepsAProgramFromBeingQueuedAgain) {
  // A program installed long ago: its version has settled, so only the missing verdict can
  // make it queued again.
  const fs::path installed = "/bin/sh";
  EXPECT_EQ(queued({installed, installed}), 1u) << "two processes of one program in one sample";
  EXPECT_EQ(queued({installed}), 1u) << "queued but not judged yet: queued again";
  EXPECT_TRUE(checked.is_executable(installed));
  EXPECT_FALSE(checked.is_executable(dir / "never-started"));
  judged(installed);
  EXPECT_EQ(queued({installed}), 0u);
  EXPECT_EQ(checked.size(), 1u);

  EXPECT_EQ(queued({tool}), 1u);
  judged(tool);
  EXPECT_EQ(queued({tool}), 0u);
  testkit::write_file(tool, "a program, rebuilt");
  EXPECT_EQ(queued({tool}), 1u) << "another version";
  judged(tool);
  EXPECT_EQ(queued({tool}), 0u);

  EXPECT_EQ(queued({dir / "gone"}), 1u) << "unreadable: always queued";
  EXPECT_EQ(queued({dir / "gone"}), 1u);

  // A file changed a moment ago may change again without its times moving: not remembered.
  testkit::write_file(dir / "fresh", "just written");
  judged(dir / "fresh", 1, nullptr, std::chrono::system_clock::now());
  EXPECT_EQ(queued({dir / "fresh"}), 1u);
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
    EXPECT_EQ(queued({tool}), c.queued);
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
  EXPECT_EQ(queued({tool}), 0u);
  short_lived.reset();
  checked.use_epoch(5, new_engine());
  EXPECT_EQ(queued({tool}), 1u);
}

TEST_F(CheckedExecutablesTest, ALostSendIsCountedAndQueuedAtTheNextStart) {
  testkit::write_file(dir / "second", "another program");
  EXPECT_EQ(queued({dir / "second", tool}, /*capacity=*/1), 1u);
  EXPECT_EQ(dropped.load(), 1u);
  EXPECT_EQ(reconcile.load(), 1u);
  EXPECT_EQ(queued({dir / "second", tool}), 2u);
}

TEST_F(CheckedExecutablesTest, IsBoundedAndStartsAgainWhenFull) {
  for (std::uint64_t i = 0; i <= kMaxCheckedExecutables; ++i) {
    checked.remember(FileVersion{{1, i}, 1, 0, 0}, 1, engine, later);
  }
  EXPECT_LE(checked.size(), kMaxCheckedExecutables);
  EXPECT_GE(checked.size(), 1u);

  // So are the paths queued as executables: the newest is always kept.
  std::vector<fs::path> programs;
  for (std::size_t i = 0; i <= kMaxCheckedExecutables; ++i)
    programs.push_back(dir / ("p" + std::to_string(i)));
  EXPECT_EQ(queued(programs, kMaxCheckedExecutables + 1), kMaxCheckedExecutables + 1);
  EXPECT_TRUE(checked.is_executable(programs.back()));
  EXPECT_FALSE(checked.is_executable(programs.front()));
}

}  // namespace
}  // namespace quenvor
