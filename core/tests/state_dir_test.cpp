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

constexpr const char* kBoth =
    "Both Quenvor and legacy Vellicrast state directories exist. Stop both services and back up "
    "both vaults before reconciling state; see docs/SECURITY_MODEL.md.";

// Sets the variables a test needs and puts the originals back afterwards.
class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    set("HOME", home_.path().c_str());
    set("XDG_DATA_HOME", nullptr);
    set("XDG_CONFIG_HOME", nullptr);
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kNames); ++i)
      set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }
  static void set(const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }

  static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  std::vector<std::optional<std::string>> saved_;
  TempDir home_;
};

TEST_F(StateDirTest, UsesAnAbsoluteXdgDataHomeAndCreatesNothing) {
  TempDir data;
  set("XDG_DATA_HOME", data.path().c_str());
  auto dir = resolve_state_dir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, data.path() / "Quenvor" / "Quenvor" / "data");
  EXPECT_TRUE(fs::is_empty(data.path()));
}

TEST_F(StateDirTest, FallsBackToHomeWhenXdgDataHomeIsUnsetOrRelative) {
  const fs::path expected = home_.path() / ".local" / "share" / "Quenvor" / "Quenvor" / "data";
  auto unset = resolve_state_dir();
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, expected);

  set("XDG_DATA_HOME", "relative/data");
  auto relative = resolve_state_dir();
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, expected);
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(StateDirTest, WithoutHomeUsesThePasswdEntry) {
  set("HOME", nullptr);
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
  fs::create_directories(legacy);
  testkit::write_file(legacy / "config.json", "{}");

  auto only_legacy = resolve_state_dir();
  ASSERT_TRUE(only_legacy);
  EXPECT_EQ(*only_legacy, legacy);

  fs::create_directories(current);
  auto both = resolve_state_dir();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), kBoth);
  EXPECT_EQ(testkit::read_file(legacy / "config.json"), "{}");
  EXPECT_TRUE(fs::is_empty(current));
}

}  // namespace
}  // namespace quenvor
