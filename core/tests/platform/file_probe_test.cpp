// What is at a path: the identity that tells one folder from another made at the same path.
#include "quenvor/file_probe.h"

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

}  // namespace
}  // namespace quenvor
