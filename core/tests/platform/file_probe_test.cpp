// What is at a path: the identity that tells one folder from another made at the same path, and
// the version that tells a changed file from an unchanged one.
#include "quenvor/file_probe.h"

#include <chrono>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;

TEST(FileIdentity, FollowsLinksAndTellsANewEntryAtTheSamePathApart) {
  testkit::TempDir dir;
  fs::create_directories(dir / "parent" / "folder");
  fs::create_directory_symlink(dir / "parent", dir / "link");
  auto first = identity_following_links(dir / "parent" / "folder");
  ASSERT_TRUE(first);
  auto through_link = identity_following_links(dir / "link" / "folder");
  ASSERT_TRUE(through_link);
  EXPECT_EQ(*through_link, *first);  // the same folder

  // An ancestor renamed and the path made again: another folder, though the path reads the same.
  fs::rename(dir / "parent", dir / "parent-old");
  fs::create_directories(dir / "parent" / "folder");
  auto second = identity_following_links(dir / "parent" / "folder");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  auto moved = identity_following_links(dir / "parent-old" / "folder");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, *first);

  auto missing = identity_following_links(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  fs::create_directory_symlink(dir / "missing", dir / "dangling");
  EXPECT_FALSE(identity_following_links(dir / "dangling"));
}

TEST(FileVersion, StaysForAnUnchangedFileAndMovesWithEveryChange) {
  testkit::TempDir dir;
  const fs::path file = dir / "tool";
  testkit::write_file(file, "first");
  fs::create_symlink(file, dir / "link");
  auto first = version_following_links(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 5u);
  EXPECT_EQ(*version_following_links(file), *first);
  EXPECT_EQ(*version_following_links(dir / "link"), *first);  // the link's target

  // Each of these is another version. (Changes of the times alone are not checked against the
  // clock: the kernel's file times are coarse, so two changes within a few milliseconds may
  // carry the same time.)
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"grown", [&] { testkit::write_file(file, "first and more"); }},
      {"modification time set back",
       [&] {
         fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24));
       }},
      {"replaced",
       [&] {
         testkit::write_file(dir / "new", "first and more");
         fs::rename(dir / "new", file);
       }},
  };
  auto last = *first;
  for (const auto& [what, change] : changes) {
    change();
    auto now = version_following_links(file);
    ASSERT_TRUE(now) << what;
    EXPECT_NE(*now, last) << what;
    last = *now;
  }
  auto missing = version_following_links(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

}  // namespace
}  // namespace quenvor
