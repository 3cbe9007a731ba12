// What running programs' versions came to: a version is not claimed again once a check has given
// it a verdict in the current configuration and engine, while its check is under way, once it is
// settled by its size, and while it waits after a failed check; a file that keeps changing in the
// same run waits out its back-off whatever version it shows; anything else is claimed at every
// sample, so a program whose check was dropped or ended without a verdict is checked again while
// it runs.
#include "monitor/checked_executables.h"

#include <chrono>
#include <functional>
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

FileVersion version_of(const fs::path& path) { return version_following_links(path).value(); }

struct CheckedExecutablesTest : ::testing::Test {
  testkit::TempDir dir;
  fs::path tool = dir / "tool";
  std::shared_ptr<const Scanner> engine = new_engine();
  CheckedExecutables checked;
  MonitorClock::time_point now = MonitorClock::time_point{} + 1000h;
  // Well after the files were written: their versions have settled.
  std::chrono::system_clock::time_point later = std::chrono::system_clock::now() + 1h;

  void SetUp() override {
    testkit::write_file(tool, "a program");
    checked.use_epoch(1, engine);
  }
  // The process that runs the program in these tests.
  std::vector<ProgramRun> runs{{4242, 1000}};
  bool claim(const FileVersion& version) { return checked.claim(version, runs, now); }
  void ended(const FileVersion& version, CheckEnd end, std::uint64_t generation = 1,
             const std::shared_ptr<const Scanner>& by = nullptr,
             std::optional<std::chrono::system_clock::time_point> at = std::nullopt) {
    checked.check_ended(version, version, end, generation, by ? by : engine, at.value_or(later),
                        now);
  }
};

TEST_F(CheckedExecutablesTest, OnlyAVerdictKeepsARunningProgramFromBeingClaimedAgain) {
  // A program installed long ago: its version has settled, so only the missing verdict can
  // make it claimed again.
  const FileVersion installed = version_of("/bin/sh");
  EXPECT_TRUE(claim(installed));
  EXPECT_FALSE(claim(installed)) << "its check has not ended";
  ended(installed, CheckEnd::Unknown);  // its process ended before the check, say
  EXPECT_TRUE(claim(installed)) << "still running, still to be judged";
  ended(installed, CheckEnd::Judged);
  EXPECT_FALSE(claim(installed));
  EXPECT_EQ(checked.size(), 1u);
  EXPECT_TRUE(checked.has_verdict(installed, 1, engine));

  ASSERT_TRUE(claim(version_of(tool)));
  ended(version_of(tool), CheckEnd::Judged);
  EXPECT_FALSE(claim(version_of(tool)));
  testkit::write_file(tool, "a program, rebuilt");
  EXPECT_TRUE(claim(version_of(tool))) << "another version";

  // A file changed a moment ago may change again without its times moving: not remembered.
  testkit::write_file(dir / "fresh", "just written");
  const FileVersion fresh = version_of(dir / "fresh");
  ASSERT_TRUE(claim(fresh));
  ended(fresh, CheckEnd::Judged, 1, nullptr, std::chrono::system_clock::now());
  EXPECT_TRUE(claim(fresh));

  // A released claim learnt nothing.
  checked.release(fresh);
  EXPECT_TRUE(claim(fresh));
}

// The check ends for the version it claimed and records what it learnt for the version it read:
// a program that touched its own file between the sample and the check.
TEST_F(CheckedExecutablesTest, TheVerdictGoesToTheVersionRead) {
  const FileVersion sampled = version_of(tool);
  FileVersion read = sampled;
  read.changed_ns -= 1;  // only its status change time moved
  ASSERT_TRUE(claim(sampled));
  checked.check_ended(sampled, read, CheckEnd::Judged, 1, engine, later, now);
  EXPECT_FALSE(claim(read)) << "the version read has its verdict";
  EXPECT_TRUE(claim(sampled)) << "the claim ended; the sampled version learnt nothing";

  // A failure backs both off.
  FileVersion other = sampled;
  other.size += 1;
  checked.check_ended(sampled, other, CheckEnd::Failed, 1, engine, later, now);
  EXPECT_FALSE(claim(sampled));
  EXPECT_FALSE(claim(other));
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
    bool claimed;
  };
  const std::vector<Case> cases{
      {"same configuration and engine", 1, false, 1, false, false},
      {"a check under an older configuration", 0, false, 1, false, true},
      {"a check under a newer configuration", 2, false, 1, false, true},
      {"a check with another engine", 1, true, 1, false, true},
      {"a configuration saved since", 1, false, 2, false, true},
      {"the engine replaced since", 1, false, 1, true, true},
  };
  const FileVersion version = version_of(tool);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    checked.use_epoch(1000, engine);  // a fresh, empty epoch
    EXPECT_TRUE(checked.use_epoch(1, engine));
    EXPECT_FALSE(checked.use_epoch(1, engine)) << "the same epoch";
    checked.check_ended(version, version, CheckEnd::Judged, c.verdict_generation,
                        c.verdict_by_other_engine ? other_engine : engine, later, now);
    checked.use_epoch(c.next_generation, c.next_engine_other ? other_engine : engine);
    EXPECT_EQ(claim(version), c.claimed);
    EXPECT_EQ(checked.has_verdict(version, c.next_generation,
                                  c.next_engine_other ? other_engine : engine),
              !c.claimed);
  }

  // The engine dropped and another made: a new epoch, whatever address it has.
  auto short_lived = new_engine();
  checked.use_epoch(5, short_lived);
  checked.check_ended(version, version, CheckEnd::Judged, 5, short_lived, later, now);
  EXPECT_FALSE(claim(version));
  short_lived.reset();
  EXPECT_TRUE(checked.use_epoch(5, new_engine()));
  EXPECT_TRUE(claim(version));
}

// A check that failed is tried again while the program runs, after a wait: 30 s, doubled with
// each further failure up to an hour. A verdict and a new epoch end the waits.
TEST_F(CheckedExecutablesTest, AFailedCheckIsTriedAgainAfterAWaitThatDoubles) {
  const FileVersion version = version_of(tool);
  std::vector<std::chrono::seconds> waits;
  for (auto wait = kFirstFailedCheckWait; waits.size() < 10;
       wait = std::min<std::chrono::seconds>(wait * 2, kMaxFailedCheckWait))
    waits.push_back(wait);
  EXPECT_EQ(waits[1], 60s);
  EXPECT_EQ(waits.back(), 1h);
  for (const auto wait : waits) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(claim(version));
    ended(version, CheckEnd::Failed);
    now += wait - 1s;
    EXPECT_FALSE(claim(version)) << "too early";
    now += 1s;
  }
  ASSERT_TRUE(claim(version));
  ended(version, CheckEnd::Judged);
  EXPECT_FALSE(claim(version));

  ended(version, CheckEnd::Failed);  // not claimed: the end still counts
  checked.use_epoch(2, engine);
  EXPECT_TRUE(claim(version)) << "a new epoch: no waiting an hour";
}

// A file whose check found it changed during the read, or that changed again after a reading
// too fresh to remember, while the same process runs it: only its times or mode can have moved
// (the system refuses to write to a file a process runs), so none of its versions is read again
// until the back-off of a failed check has passed, however often its times move. Run anew, it
// may have been rewritten in between: claimed at once.
TEST_F(CheckedExecutablesTest, AFileThatKeepsChangingInTheSameRunWaitsOutItsBackoff) {
  const FileVersion first = version_of(tool);
  const auto touched = [&](int times) {
    FileVersion version = first;
    version.modified_ns += times;
    version.changed_ns += times;
    return version;
  };
  ASSERT_FALSE(checked.claimed_before(first.identity));
  ASSERT_TRUE(claim(first));
  EXPECT_TRUE(checked.claimed_before(first.identity));
  ended(first, CheckEnd::Changed);
  int moved = 0;
  for (const auto wait : {30s, 60s, 120s}) {
    SCOPED_TRACE(wait.count());
    // A sample every 5 s, each seeing a new version: none is wanted until the wait has passed.
    for (auto waited = 5s; waited < wait; waited += 5s) {
      now += 5s;
      EXPECT_FALSE(checked.wanted(touched(++moved), runs, now));
      EXPECT_FALSE(claim(touched(moved)));
    }
    now += 5s;
    ASSERT_TRUE(claim(touched(++moved)));
    ended(touched(moved), CheckEnd::Changed);
  }

  // Another process runs it now, and none of those that did: claimed at once.
  const std::vector<ProgramRun> anew{{4343, 2000}};
  EXPECT_TRUE(checked.wanted(touched(++moved), anew, now));
  // A process whose start time could not be read is no proof of the same run.
  const std::vector<ProgramRun> unknown_start{{4242, 0}};
  EXPECT_TRUE(checked.wanted(touched(moved), unknown_start, now));

  // Judged while too fresh to be remembered, then another version in the same run: a file that
  // keeps changing, which waits out a back-off; the same version is claimed to be confirmed.
  testkit::write_file(dir / "fresh", "just written");
  const FileVersion fresh = version_of(dir / "fresh");
  ASSERT_TRUE(claim(fresh));
  ended(fresh, CheckEnd::Judged, 1, nullptr, std::chrono::system_clock::now());
  EXPECT_TRUE(checked.wanted(fresh, runs, now)) << "confirmed once its times have settled";
  FileVersion fresh_touched = fresh;
  fresh_touched.changed_ns += 1;
  EXPECT_FALSE(claim(fresh_touched));
  now += kFirstFailedCheckWait - 1s;
  EXPECT_FALSE(claim(fresh_touched));
  now += 1s;
  ASSERT_TRUE(claim(fresh_touched));
  // Judged and remembered: it has settled down, and its next change is a new story.
  ended(fresh_touched, CheckEnd::Judged);
  EXPECT_FALSE(claim(fresh_touched));
  fresh_touched.changed_ns += 1;
  EXPECT_TRUE(claim(fresh_touched));
}

// A version above the size limit is settled for the epoch: nothing read, not claimed at every
// sample.
TEST_F(CheckedExecutablesTest, SettledVersionsAreNotClaimedAgainUntilANewEpoch) {
  const FileVersion large = version_of(tool);
  ASSERT_TRUE(claim(large));
  ended(large, CheckEnd::Settled);
  for (int samples = 0; samples < 3; ++samples) {
    now += 1h;
    EXPECT_FALSE(claim(large));
  }
  checked.use_epoch(2, engine);
  EXPECT_TRUE(claim(large));
}

TEST_F(CheckedExecutablesTest, IsBoundedAndStartsAgainWhenFull) {
  for (std::uint64_t i = 0; i <= kMaxCheckedExecutables; ++i) {
    const FileVersion version{{1, i}, 1, 0, 0};
    checked.check_ended(version, version, CheckEnd::Judged, 1, engine, later);
  }
  EXPECT_LE(checked.size(), kMaxCheckedExecutables);
  EXPECT_GE(checked.size(), 1u);
}

}  // namespace
}  // namespace quenvor
