#include "app/launch_args.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace quenvor::desktop {
namespace {

using Args = std::vector<std::string>;

TEST(LaunchArgs, TheFirstDataDirDecidesAndMustBeAbsolute) {
  struct Case {
    Args args;
    std::optional<std::string> dir;  // nullopt: none given
    bool error;
  };
  const Case cases[] = {
      {{"/opt/q/quenvor-desktop"}, std::nullopt, false},
      {{"prog", "--data-dir", "/srv/state"}, "/srv/state", false},
      {{"prog", "--data-dir", "/a/../b/"}, "/a/../b/", false},
      {{"prog", "--data-dir", "/first", "--data-dir", "/second"}, "/first", false},
      {{"prog", "--data-dir=/joined"}, std::nullopt, false},
      {{"prog", "--DATA-DIR", "/x"}, std::nullopt, false},
      {{"prog", "--data-dir"}, std::nullopt, true},
      {{"prog", "--data-dir", "relative/path"}, std::nullopt, true},
      {{"prog", "--data-dir", ""}, std::nullopt, true},
      {{"prog", "--data-dir", "--background"}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    const auto got = data_dir_argument(c.args);
    if (c.error) {
      ASSERT_FALSE(got) << c.args.back();
      EXPECT_EQ(got.error().message(), "--data-dir requires an absolute path");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->has_value(), c.dir.has_value());
    if (c.dir) {
      EXPECT_EQ(got->value(), std::filesystem::path(*c.dir));
    }
  }
}

TEST(LaunchArgs, BackgroundIsRecognisedOnlyWhole) {
  EXPECT_TRUE(started_in_background(Args{"prog", "--background"}));
  EXPECT_TRUE(started_in_background(Args{"prog", "--data-dir", "/x", "--background"}));
  EXPECT_FALSE(started_in_background(Args{"prog"}));
  EXPECT_FALSE(started_in_background(Args{"prog", "--Background"}));
  EXPECT_FALSE(started_in_background(Args{"prog", "--background=1"}));
  EXPECT_FALSE(started_in_background(Args{"prog", "-background"}));
}

TEST(LaunchArgs, WithoutDataDirTheStateDirIsResolved) {
  testkit::TempDir home;
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  const auto resolved = choose_state_dir(Args{"prog"});
  const auto given = choose_state_dir(Args{"prog", "--data-dir", "/given"});
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->dir, home.path() / "Quenvor/Quenvor/data");
  EXPECT_FALSE(resolved->custom);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->dir, "/given");
  EXPECT_TRUE(given->custom);
}

}  // namespace
}  // namespace quenvor::desktop
