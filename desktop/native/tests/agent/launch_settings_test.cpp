/*
 * Tests how the command line chooses the state folder and how settling that folder behaves.
 * data_dir_argument accepts only a separate --data-dir token followed by an absolute path, and
 * uses the first such pair. started_in_background matches only the exact --background token.
 * settle_state_dir runs the elevation check it is given before it creates anything, then creates
 * the folder with mode 0700 and refuses a symlink. Without --data-dir it uses a folder under
 * XDG_DATA_HOME and reports custom as false.
 */
#include "agent/launch_settings.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace quenvor::desktop {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// An elevation check that always passes: an empty Status counts as success, while the settling
// test passes a failing one to get a refusal.
Status not_elevated() { return {}; }

TEST(LaunchSettings, DataDirRulesOfTheCommandLine) {
  struct Case {
    Args args;
    std::optional<std::string> dir;  // nothing: no --data-dir
    std::string error;
  };
  // The path comes back unchanged, dot and trailing slash included. Only the first of two
  // --data-dir pairs counts. The = form and other casings are ignored rather than rejected, and a
  // missing, relative or flag-like value is an error.
  const Case cases[] = {
      {{"/opt/q/quenvor-desktop"}, std::nullopt, ""},
      {{"/opt/q/quenvor-desktop", "--background"}, std::nullopt, ""},
      {{"/opt/q/quenvor-desktop", "--data-dir", "/srv/state/./x/"}, "/srv/state/./x/", ""},
      {{"/opt/q/quenvor-desktop", "--data-dir", "/a", "--data-dir", "/b"}, "/a", ""},
      {{"/opt/q/quenvor-desktop", "--data-dir=/a"}, std::nullopt, ""},
      {{"/opt/q/quenvor-desktop", "--data-dir"},
       std::nullopt,
       "--data-dir requires an absolute path"},
      {{"/opt/q/quenvor-desktop", "--data-dir", "relative/dir"},
       std::nullopt,
       "--data-dir requires an absolute path"},
      {{"/opt/q/quenvor-desktop", "--data-dir", "--background"},
       std::nullopt,
       "--data-dir requires an absolute path"},
      {{"/opt/q/quenvor-desktop", "--Data-Dir", "/a"}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto dir = data_dir_argument(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(dir) << dir.error().message();
    // The result wraps an optional, so a command line without --data-dir is a success holding
    // nullopt rather than an error.
    EXPECT_EQ(dir->has_value(), c.dir.has_value());
    if (c.dir) {
      EXPECT_EQ((*dir)->native(), *c.dir);
    }
  }
  EXPECT_TRUE(started_in_background(Args{"p", "--data-dir", "/a", "--background"}));
  // Neither --background=1 nor --BACKGROUND counts, so only the exact token means a background
  // start.
  EXPECT_FALSE(started_in_background(Args{"p", "--background=1", "--BACKGROUND"}));
}

TEST(LaunchSettings, SettlingRefusesElevationFirstThenMakesTheFolderPrivate) {
  testkit::TempDir tmp;
  const fs::path chosen = tmp / "state" / "data";
  const Args args = {"p", "--data-dir", chosen.string()};

  // Elevation is checked before anything is created, so a refusal returns the checker's own error
  // and leaves no folder behind.
  auto refused = settle_state_dir(args, [] { return Status(fail("elevated")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "elevated");
  EXPECT_FALSE(fs::exists(chosen));

  auto settled = settle_state_dir(args, not_elevated);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(settled->dir, chosen);
  EXPECT_TRUE(settled->custom);
  // tmp/state did not exist before this call, so settling also creates the missing parent; the
  // final folder gets mode 0700.
  EXPECT_EQ(testkit::mode_of(chosen), 0700u);

  // A link to an existing private folder is still refused, so the check looks at the link itself
  // and not at what it points to.
  fs::create_symlink(chosen, tmp / "link");
  EXPECT_EQ(settle_state_dir(Args{"p", "--data-dir", (tmp / "link").string()}, not_elevated)
                .error()
                .message(),
            "State directory must not be a symlink");
}

TEST(LaunchSettings, WithoutDataDirTheResolvedFolderIsUsed) {
  testkit::TempDir home;
  // Pointing both XDG variables into the temporary home keeps the default resolution out of the
  // real user folders.
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  auto settled = settle_state_dir(Args{"p"}, not_elevated);
  ASSERT_TRUE(settled) << settled.error().message();
  // The default is data/Quenvor/Quenvor/data under XDG_DATA_HOME, and settling creates it.
  EXPECT_EQ(settled->dir, home / "data" / "Quenvor" / "Quenvor" / "data");
  EXPECT_FALSE(settled->custom);
  EXPECT_TRUE(fs::is_directory(settled->dir));
}

}  // namespace
}  // namespace quenvor::desktop
