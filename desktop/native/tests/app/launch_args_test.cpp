/*
 * Tests the launch-argument helpers by feeding them argument vectors whose first element is always
 * the program path and is never read as an option. The data-dir, background and help/version
 * tables check exact-word matching, in which the first occurrence decides. The usage and version
 * texts are checked against fixed fragments and kVersion. choose_state_dir is checked both with
 * and without a data directory, under an XDG_DATA_HOME that the last test sets and restores.
 */
#include "app/launch_args.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "quenvor/version.h"
#include "testkit/testkit.h"

namespace quenvor::desktop {
namespace {

using Args = std::vector<std::string>;

// The first --data-dir wins, and its path is kept as written ("/a/../b/" stays unnormalised). The
// joined form and the upper-case spelling are ignored rather than rejected. A missing, relative,
// empty or option-like value is an error.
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
    // A success holds an optional path, which is empty when no --data-dir was given, and a failure
    // holds an error with a message.
    const auto got = data_dir_argument(c.args);
    if (c.error) {
      ASSERT_FALSE(got) << c.args.back();
      EXPECT_EQ(got.error().message(), "--data-dir requires an absolute path");
      continue;
    }
    // gtest evaluates the streamed message only when the assertion fails, so error() is read only
    // on failure.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->has_value(), c.dir.has_value());
    if (c.dir) {
      EXPECT_EQ(got->value(), std::filesystem::path(*c.dir));
    }
  }
}

// Only the exact word counts, wherever it appears after the program path. Case variants, an
// "=value" suffix and a single-dash spelling are all ignored.
TEST(LaunchArgs, BackgroundIsRecognisedOnlyWhole) {
  EXPECT_TRUE(started_in_background(Args{"prog", "--background"}));
  EXPECT_TRUE(started_in_background(Args{"prog", "--data-dir", "/x", "--background"}));
  EXPECT_FALSE(started_in_background(Args{"prog"}));
  EXPECT_FALSE(started_in_background(Args{"prog", "--Background"}));
  EXPECT_FALSE(started_in_background(Args{"prog", "--background=1"}));
  EXPECT_FALSE(started_in_background(Args{"prog", "-background"}));
}

// The first exact flag decides, so "-V --help" gives Version. "--data-dir --help" still gives
// Usage, even though --help sits where data-dir's value would be.
TEST(LaunchArgs, HelpAndVersionAreAskedForByTheFirstOfTheirExactWords) {
  const std::pair<Args, PrintRequest> cases[] = {
      {{"prog"}, PrintRequest::None},
      {{"prog", "--help"}, PrintRequest::Usage},
      {{"prog", "-h"}, PrintRequest::Usage},
      {{"prog", "--version"}, PrintRequest::Version},
      {{"prog", "-V"}, PrintRequest::Version},
      {{"prog", "--background", "--data-dir", "/x", "-h"}, PrintRequest::Usage},
      {{"prog", "-V", "--help"}, PrintRequest::Version},
      {{"prog", "--data-dir", "--help"}, PrintRequest::Usage},
      // The program path is not an argument; near misses are ignored like any other.
      {{"--help"}, PrintRequest::None},
      {{"prog", "--Help", "-H", "-v", "--help=1", "-hV", "help", "version"}, PrintRequest::None},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(print_request(args), expected) << args.back();
  }
}

TEST(LaunchArgs, UsageNamesEveryOptionAndVersionTheRelease) {
  const std::string usage = usage_text();
  for (const char* option : {"--background", "--data-dir PATH", "-h, --help", "-V, --version"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
  EXPECT_TRUE(usage.starts_with("Quenvor desktop"));
  EXPECT_TRUE(usage.ends_with(".\n"));
  // The version text is "quenvor-desktop ", then kVersion, then a newline.
  EXPECT_EQ(version_text(), "quenvor-desktop " + std::string(kVersion) + "\n");
}

TEST(LaunchArgs, WithoutDataDirTheStateDirIsResolved) {
  testkit::TempDir home;
  const char* old = std::getenv("XDG_DATA_HOME");
  // The value is copied because setenv may overwrite the storage that getenv's pointer refers to.
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  const auto resolved = choose_state_dir(Args{"prog"});
  const auto given = choose_state_dir(Args{"prog", "--data-dir", "/given"});
  // The environment is restored before any ASSERT, since a failing ASSERT returns from the test
  // and would leave XDG_DATA_HOME changed.
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(resolved);
  // Without --data-dir, the directory resolves to XDG_DATA_HOME/Quenvor/Quenvor/data and custom is
  // false. A given path is kept as is, with custom set to true.
  EXPECT_EQ(resolved->dir, home.path() / "Quenvor/Quenvor/data");
  EXPECT_FALSE(resolved->custom);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->dir, "/given");
  EXPECT_TRUE(given->custom);
}

}  // namespace
}  // namespace quenvor::desktop
