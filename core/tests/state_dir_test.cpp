/*
 * Checks how resolve_state_dir picks the state folder and how user_runtime_dir picks a runtime
 * folder, both driven only by environment variables. SetUp saves the five variables in kNames,
 * points HOME at a fresh temporary folder and unsets the XDG ones. TearDown restores each saved
 * value, or unsets it when it had none, so every test may call set freely. Each test sets
 * variables, resolves, compares the result with a path built from the same temporary folders, and
 * then checks that the folders it looked in are still empty, because resolving must never create
 * anything.
 */
#include "quenvor/state_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// The exact refusal text expected when both the new and the legacy folder exist; it is compared
// whole, so any change to the resolver's wording must be repeated here.
constexpr const char* kBoth =
    "Both Quenvor and legacy Vellicrast state directories exist. Stop both services and back up "
    "both vaults before reconciling state; see docs/SECURITY_MODEL.md.";

// Sets the variables a test needs and puts the originals back afterwards.
class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values are saved in kNames order so that TearDown can index saved_ by the same position. A
    // null from getenv is kept as nullopt, so a variable that was unset is unset again rather than
    // set to an empty string.
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    set("HOME", home_.path().c_str());
    set("XDG_DATA_HOME", nullptr);
    set("XDG_CONFIG_HOME", nullptr);
    set("XDG_RUNTIME_DIR", nullptr);
    set("XDG_CACHE_HOME", nullptr);
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kNames); ++i)
      set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }
  // A null value unsets the variable, which is how the tests model "not set"; the overwrite flag 1
  // replaces any earlier value.
  static void set(const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }

  static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                           "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"};
  std::vector<std::optional<std::string>> saved_;
  // Constructed with the fixture, before SetUp runs, so its path already exists when HOME is
  // pointed at it.
  TempDir home_;
};

TEST_F(StateDirTest, UsesAnAbsoluteXdgDataHomeAndCreatesNothing) {
  TempDir data;
  set("XDG_DATA_HOME", data.path().c_str());
  auto dir = resolve_state_dir();
  ASSERT_TRUE(dir) << dir.error().message();
  // The folder name appears twice before "data", and the whole path is built from the
  // XDG_DATA_HOME value set above.
  EXPECT_EQ(*dir, data.path() / "Quenvor" / "Quenvor" / "data");
  // An empty data folder shows that resolving only computed the path and created nothing.
  EXPECT_TRUE(fs::is_empty(data.path()));
}

TEST_F(StateDirTest, FallsBackToHomeWhenXdgDataHomeIsUnsetOrRelative) {
  const fs::path expected = home_.path() / ".local" / "share" / "Quenvor" / "Quenvor" / "data";
  auto unset = resolve_state_dir();
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, expected);

  set("XDG_DATA_HOME", "relative/data");
  // A relative XDG_DATA_HOME is ignored, so the same HOME-based fallback is expected as when it is
  // unset.
  auto relative = resolve_state_dir();
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, expected);
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(StateDirTest, WithoutHomeUsesThePasswdEntry) {
  set("HOME", nullptr);
  // The effective user's home from the passwd database is the expected source once HOME is unset.
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  auto dir = resolve_state_dir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, fs::path(entry->pw_dir) / ".local/share/Quenvor/Quenvor/data");
}

TEST_F(StateDirTest, LegacyOnlyIsUsedAndBothAreRefusedWithoutTouchingEither) {
  TempDir data;
  set("XDG_DATA_HOME", data.path().c_str());
  const fs::path legacy = data.path() / "Vellicrast" / "Vellicrast" / "data";
  const fs::path current = data.path() / "Quenvor" / "Quenvor" / "data";
  // At first only the legacy folder exists, holding a file, so the test can later check that
  // refusing left the file unchanged.
  fs::create_directories(legacy);
  testkit::write_file(legacy / "config.json", "{}");

  auto only_legacy = resolve_state_dir();
  ASSERT_TRUE(only_legacy);
  EXPECT_EQ(*only_legacy, legacy);

  // Creating the current folder as well turns the legacy-only case into the refused case.
  fs::create_directories(current);
  auto both = resolve_state_dir();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), kBoth);
  EXPECT_EQ(testkit::read_file(legacy / "config.json"), "{}");
  EXPECT_TRUE(fs::is_empty(current));
}

// The runtime folder is used only when it is a private folder of this user; anything else
// falls back to the cache folder, which is the user's own.
TEST_F(StateDirTest, RuntimeFolderOnlyWhenPrivateElseTheCacheFolder) {
  TempDir runtime;
  // With only owner_all (0700) the folder is private, which makes it the one runtime candidate
  // expected to be accepted.
  fs::permissions(runtime.path(), fs::perms::owner_all);
  const fs::path home_cache = home_.path() / ".cache";
  TempDir cache;
  const fs::path open_folder = runtime / "open", link = runtime / "link";
  fs::create_directory(open_folder);
  // Group read and exec bits make this folder not private, so it must be rejected.
  fs::permissions(open_folder,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // A symlink to the private folder must still be rejected, even though its target would pass.
  fs::create_directory_symlink(runtime.path(), link);
  testkit::write_file(runtime / "file", "");

  struct Case {
    const char* what;
    std::optional<std::string> runtime_dir, cache_home;
    fs::path expected;
  };
  const Case cases[] = {
      {"private", runtime.path().string(), std::nullopt, runtime.path()},
      {"unset", std::nullopt, std::nullopt, home_cache},
      {"relative", "run/user", std::nullopt, home_cache},
      {"open to the group", open_folder.string(), std::nullopt, home_cache},
      {"a link", link.string(), std::nullopt, home_cache},
      {"a file", (runtime / "file").string(), std::nullopt, home_cache},
      {"missing", (runtime / "missing").string(), std::nullopt, home_cache},
      {"unset, with a cache home", std::nullopt, cache.path().string(), cache.path()},
  };
  // Both variables are set or unset in every case, so no value carries over from the previous
  // case.
  for (const Case& c : cases) {
    set("XDG_RUNTIME_DIR", c.runtime_dir ? c.runtime_dir->c_str() : nullptr);
    set("XDG_CACHE_HOME", c.cache_home ? c.cache_home->c_str() : nullptr);
    auto dir = user_runtime_dir();
    ASSERT_TRUE(dir) << c.what << ": " << dir.error().message();
    EXPECT_EQ(*dir, c.expected) << c.what;
  }
  EXPECT_FALSE(fs::exists(home_cache));  // nothing is created
}

}  // namespace
}  // namespace quenvor
