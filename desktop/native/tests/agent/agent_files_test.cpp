// The desktop's own two files: notification-state.json (the ledger) and desktop.json (the
// preferences), read at set-up and written by the agent.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/desktop_preferences.h"
#include "agent/notification_ledger.h"
#include "quenvor/records.h"
#include "quenvor/state_dir.h"
#include "testkit/testkit.h"

namespace quenvor::desktop {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::write_file;

// Makes count fresh random version-4 ids, so ledgers of any chosen size can be built.
std::vector<Uuid> ids(std::size_t count) {
  std::vector<Uuid> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(Uuid::new_v4());
  return out;
}

// Gives the error text of a failed load, or empty on success, so one EXPECT_EQ checks both the
// outcome and the message.
std::string error_of(const auto& result) { return result ? "" : result.error().message(); }

TEST(NotificationLedger, MissingFileIsEmptyAndNothingIsCreated) {
  TempDir dir;
  auto ledger = load_ledger(dir.path());
  ASSERT_TRUE(ledger) << ledger.error().message();
  EXPECT_TRUE(ledger->empty());
  // Loading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(dir / std::string(kLedgerFileName)));
}

TEST(NotificationLedger, SavedIdsReadBackAndTheFileIsPrivateAndPretty) {
  TempDir dir;
  const std::vector<Uuid> saved = {*Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                                   *Uuid::parse("f47ac10b-58cc-4372-a567-0e02b2c3d479")};
  ASSERT_TRUE(save_ledger(dir.path(), saved));
  const fs::path file = dir / std::string(kLedgerFileName);
  // The upper-case id comes back in lower case. The file is indented by two spaces and has no
  // trailing newline.
  EXPECT_EQ(testkit::read_file(file),
            "{\n  \"seen\": [\n    \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n"
            "    \"f47ac10b-58cc-4372-a567-0e02b2c3d479\"\n  ]\n}");
  // 0600 means read and write for the owner only.
  EXPECT_EQ(testkit::mode_of(file), 0600u);
  EXPECT_EQ(*load_ledger(dir.path()), saved);

  // An empty list is still written, as an empty array.
  ASSERT_TRUE(save_ledger(dir.path(), {}));
  EXPECT_EQ(testkit::read_file(file), "{\n  \"seen\": []\n}");
}

TEST(NotificationLedger, AtMost1024IdsAreAccepted) {
  TempDir dir;
  const auto full = ids(kMaxLedgerIds);
  ASSERT_TRUE(save_ledger(dir.path(), full));
  EXPECT_EQ(*load_ledger(dir.path()), full);

  // Saving 1025 ids succeeds; only loading refuses them, so the limit is enforced when the file is
  // read.
  ASSERT_TRUE(save_ledger(dir.path(), ids(kMaxLedgerIds + 1)));
  EXPECT_EQ(error_of(load_ledger(dir.path())),
            "Notification ledger is invalid; retain a backup before repair");
}

TEST(NotificationLedger, FilesThatCannotBeReadStopSetUpNamingTheFileWithTheReadersText) {
  struct Case {
    std::string content;
    std::string error;
  };
  // After the file name, each expected error is the reader's own text with its line and column,
  // e.g. column 20 for the extra field.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"{}", "missing field `seen` at line 1 column 2"},
      {R"({"seen": [], "extra": 1})", "unknown field `extra`, expected `seen` at line 1 column 20"},
      {R"({"seen": [], "seen": []})", "duplicate field `seen` at line 1 column 19"},
      {R"({"seen": ["not-a-uuid"]})",
       "UUID parsing failed: invalid character: found `n` at 1 at line 1 column 22"},
      {R"({"seen": [7]})",
       "invalid type: integer `7`, expected a formatted UUID string at line 1 column 11"},
  };
  // The refusal names the file, so the user can find it.
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path file = dir / std::string(kLedgerFileName);
    write_file(file, c.content);
    EXPECT_EQ(error_of(load_ledger(dir.path())), "Could not read " + file.string() + ": " + c.error)
        << c.content;
  }
  // The array form holds the id list as its one element.
  TempDir dir;
  write_file(dir / std::string(kLedgerFileName), R"([["f47ac10b-58cc-4372-a567-0e02b2c3d479"]])");
  EXPECT_EQ(load_ledger(dir.path())->size(), 1u);
}

TEST(NotificationLedger, ALinkOrAFolderInItsPlaceIsRefused) {
  TempDir dir;
  write_file(dir / "elsewhere.json", R"({"seen": []})");
  // A symbolic link in the ledger's place is refused even though its target is a valid ledger.
  fs::create_symlink(dir / "elsewhere.json", dir / std::string(kLedgerFileName));
  EXPECT_EQ(
      error_of(load_ledger(dir.path())),
      "Could not read " + (dir / std::string(kLedgerFileName)).string() + ": Symlink skipped");

  TempDir other;
  fs::create_directory(other / std::string(kLedgerFileName));
  // A directory with the ledger's name fails to load too; only the failure is checked here.
  EXPECT_FALSE(load_ledger(other.path()));
}

// A writer killed at any moment leaves either the old ledger or the new one, whole: the
// replace is atomic.
TEST(NotificationLedger, FileSurvivesAKillAtAnyMoment) {
  TempDir dir;
  const auto before = ids(kMaxLedgerIds);
  const auto after = ids(kMaxLedgerIds);
  ASSERT_TRUE(save_ledger(dir.path(), before));
  // Forty rounds, each killing a child that rewrites the two full ledgers in turn without pause.
  for (int round = 0; round < 40; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        (void)save_ledger(dir.path(), after);
        (void)save_ledger(dir.path(), before);
      }
    }
    // Kill it at a different moment each round: from at once to a few milliseconds in.
    usleep(static_cast<useconds_t>(round * 150));
    kill(child, SIGKILL);
    int status = 0;
    // Reaping the child before reading ensures no writer is still running.
    waitpid(child, &status, 0);
    auto read = load_ledger(dir.path());
    ASSERT_TRUE(read) << "round " << round << ": " << read.error().message();
    // Both lists hold the maximum number of ids, so a torn write would match neither.
    EXPECT_TRUE(*read == before || *read == after) << "round " << round;
  }
}

TEST(DesktopPreferencesFile, DefaultsAndTheTwoFormsRead) {
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"{}", true},
      {"[]", true},
      {"[false]", false},
      {"[true]", true},
      {"{\"notifications_enabled\": false}", false},
      {" {\"notifications_enabled\": true}\n", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.content) write_file(dir / std::string(kPreferencesFileName), *c.content);
    auto read = load_preferences(dir.path());
    ASSERT_TRUE(read) << c.content.value_or("(none)") << ": " << read.error().message();
    EXPECT_EQ(*read, c.expected) << c.content.value_or("(none)");
  }
}

TEST(DesktopPreferencesFile, RefusalsNameTheFileAndCarryTheReadersText) {
  struct Case {
    std::string content;
    std::string error;
  };
  // A second element in the array form is refused as trailing characters.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"notifications_enabled": "no"})",
       "invalid type: string \"no\", expected a boolean at line 1 column 30"},
      {R"({"notifications_enabled": true, "theme": "dark"})",
       "unknown field `theme`, expected `notifications_enabled` at line 1 column 39"},
      {R"({"notifications_enabled": true, "notifications_enabled": true})",
       "duplicate field `notifications_enabled` at line 1 column 55"},
      {"[true, false]", "trailing characters at line 1 column 8"},
  };
  // The refusal names the file, so the user can find it.
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path file = dir / std::string(kPreferencesFileName);
    write_file(file, c.content);
    EXPECT_EQ(error_of(load_preferences(dir.path())),
              "Could not read " + file.string() + ": " + c.error)
        << c.content;
  }
  TempDir big;
  const fs::path file = big / std::string(kPreferencesFileName);
  // 5 × 1024 × 1024 + 1 = 5,242,881 spaces, one more than 5 MiB, is refused as too large.
  write_file(file, std::string(5 * 1024 * 1024 + 1, ' '));
  EXPECT_EQ(error_of(load_preferences(big.path())),
            "Could not read " + file.string() + ": JSON file exceeds limit");
}

TEST(DesktopPreferencesFile, BothValuesRoundTripAsThreeLines) {
  TempDir dir;
  const fs::path file = dir / std::string(kPreferencesFileName);
  // Each value is saved, compared byte for byte with the three-line form, and read back.
  for (bool value : {false, true}) {
    ASSERT_TRUE(save_preferences(dir.path(), value));
    EXPECT_EQ(testkit::read_file(file),
              std::string("{\n  \"notifications_enabled\": ") + (value ? "true" : "false") + "\n}");
    EXPECT_EQ(*load_preferences(dir.path()), value);
  }
  // The mode is checked after the second save, so a rewrite keeps the file private.
  EXPECT_EQ(testkit::mode_of(file), 0600u);
}

}  // namespace
}  // namespace quenvor::desktop
