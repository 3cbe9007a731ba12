// New processes' executables: each version of a file is queued once per configuration and
// engine; a changed, just-changed or unreadable file, a lost send and a new epoch are queued
// again.
#include "monitor/checked_executables.h"

#include <atomic>
#include <chrono>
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
  // Well after the tool was written: its version has settled.
  std::chrono::system_clock::time_point later = std::chrono::system_clock::now() + 1h;

  void SetUp() override {
    testkit::write_file(tool, "a program");
    checked.use_epoch(1, engine, 0);
  }
  // How many paths `queue_new` sends for these executables, through a channel of `capacity`.
  std::size_t queued(std::vector<fs::path> executables, std::size_t capacity = 16) {
    auto [sender, receiver] = make_path_change_channel(capacity);
    checked.queue_new(std::move(executables), sender, counters, later);
    return receiver.size();
  }
};

TEST_F(CheckedExecutablesTest, AnUnchangedProgramIsQueuedOnceAChangedOneAgain) {
  EXPECT_EQ(queued({tool, tool}), 1u) << "two processes of one program in one sample";
  EXPECT_EQ(queued({tool}), 0u);
  EXPECT_EQ(queued({dir / "gone"}), 1u) << "unreadable: always queued";
  EXPECT_EQ(queued({dir / "gone"}), 1u);

  testkit::write_file(tool, "a program, rebuilt");
  EXPECT_EQ(queued({tool}), 1u);
  EXPECT_EQ(queued({tool}), 0u);

  // A file changed a moment ago may change again without its times moving: not remembered.
  testkit::write_file(dir / "fresh", "just written");
  later = std::chrono::system_clock::now();
  EXPECT_EQ(queued({dir / "fresh"}), 1u);
  EXPECT_EQ(queued({dir / "fresh"}), 1u);
}

TEST_F(CheckedExecutablesTest,
       ANewConfigurationEngineOrLostChangeStartsAgainAndALostSendIsNotRemembered) {
  EXPECT_EQ(queued({tool}), 1u);
  checked.use_epoch(1, engine, 0);
  EXPECT_EQ(queued({tool}), 0u);
  checked.use_epoch(2, engine, 0);
  EXPECT_EQ(queued({tool}), 1u);
  auto next_engine = new_engine();
  checked.use_epoch(2, next_engine, 0);
  EXPECT_EQ(queued({tool}), 1u);
  // The engine dropped and another made: a new epoch, whatever address it has.
  next_engine.reset();
  checked.use_epoch(2, new_engine(), 0);
  EXPECT_EQ(queued({tool}), 1u);
  // A change lost anywhere since: the queued path may have been the one dropped.
  const auto kept_engine = new_engine();
  checked.use_epoch(2, kept_engine, 0);
  queued({tool});
  EXPECT_EQ(queued({tool}), 0u);
  checked.use_epoch(2, kept_engine, 1);
  EXPECT_EQ(queued({tool}), 1u);

  checked.use_epoch(3, engine, 0);
  testkit::write_file(dir / "second", "another program");
  EXPECT_EQ(queued({dir / "second", tool}, /*capacity=*/1), 1u);
  EXPECT_EQ(dropped.load(), 1u);
  EXPECT_EQ(reconcile.load(), 1u);
  EXPECT_EQ(queued({dir / "second", tool}), 1u) << "the lost one is queued at the next chance";
}

TEST_F(CheckedExecutablesTest, IsBoundedAndStartsAgainWhenFull) {
  std::vector<fs::path> programs;
  for (std::size_t i = 0; i <= kMaxCheckedExecutables; ++i) {
    programs.push_back(dir / ("p" + std::to_string(i)));
    testkit::write_file(programs.back(), "x");
  }
  later = std::chrono::system_clock::now() + 1h;
  for (const auto& program : programs) queued({program});
  EXPECT_LE(checked.size(), kMaxCheckedExecutables);
  EXPECT_GE(checked.size(), 1u);
}

}  // namespace
}  // namespace quenvor
