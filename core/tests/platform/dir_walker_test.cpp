/*
 * Tests DirWalker by building small trees in a temporary folder and draining next() until it
 * returns nothing. walk_all records each item's path relative to the root, its type and its depth,
 * collects failed items as error messages and can track how many descriptors the walk held. The
 * tests check that the root comes first, that links are reported but not followed, that
 * skip_current_dir drops a subtree, that max_open_dirs bounds the open folders even on a tree
 * deeper than the limit, and that an unreadable folder or a missing root becomes one error.
 */
#include "quenvor/dir_walker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::write_file;

struct Item {
  // lexically_relative gives "." for the root itself.
  std::string path;  // relative to the root, "." for the root
  WalkFileType type;
  std::size_t depth;
};

// The descriptors this process has open (the folder listing them included).
std::size_t open_descriptors() {
  std::size_t count = 0;
  // The iterator's own descriptor is counted, but it is open both before the walk and during it,
  // so it cancels out of the difference walk_all takes.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Walks the whole tree; `most_open` gets the most folder handles the walker held at once,
// counted as the process's open descriptors beyond those before the walk.
std::vector<Item> walk_all(const fs::path& root, WalkOptions options = {},
                           std::vector<std::string>* errors = nullptr,
                           std::size_t* most_open = nullptr) {
  const std::size_t before = open_descriptors();
  DirWalker walker(root, options);
  std::vector<Item> items;
  // An empty result ends the walk; a result that holds an error is one failed item, and the walk
  // goes on after it.
  while (auto item = walker.next()) {
    // Sampled after each item, so this is the highest count seen between items.
    if (most_open) *most_open = std::max(*most_open, open_descriptors() - before);
    if (!*item) {
      if (errors) errors->push_back(item->error().message());
      continue;
    }
    items.push_back(
        {(*item)->path.lexically_relative(root).string(), (*item)->type, (*item)->depth});
  }
  return items;
}

TEST(DirWalker, YieldsRootFirstAndReportsLinksWithoutFollowingThem) {
  TempDir tmp;
  fs::create_directories(tmp / "a" / "b");
  write_file(tmp / "a" / "b" / "f.txt", "x");
  write_file(tmp / "top.txt", "y");
  // A link to a folder: it must appear as a Symlink, and nothing below it ("link-to-a/b") may
  // appear.
  fs::create_directory_symlink(tmp / "a", tmp / "link-to-a");
  // A fifo, which must come back as Other.
  ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0600), 0);

  auto items = walk_all(tmp.path());
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].path, ".");
  EXPECT_EQ(items[0].type, WalkFileType::Directory);
  EXPECT_EQ(items[0].depth, 0u);

  std::map<std::string, Item> by_path;
  for (const auto& item : items) by_path[item.path] = item;
  EXPECT_EQ(items.size(), 7u);  // ., a, a/b, a/b/f.txt, top.txt, link-to-a, pipe
  EXPECT_EQ(by_path.at("link-to-a").type, WalkFileType::Symlink);
  EXPECT_EQ(by_path.count("link-to-a/b"), 0u);
  EXPECT_EQ(by_path.at("pipe").type, WalkFileType::Other);
  // Depth counts from the root at 0: a is 1, a/b is 2, f.txt is 3.
  EXPECT_EQ(by_path.at("a/b/f.txt").depth, 3u);
  EXPECT_EQ(by_path.at("a/b").type, WalkFileType::Directory);
}

TEST(DirWalker, RootThatIsAFileIsTheOnlyItem) {
  TempDir tmp;
  write_file(tmp / "one.bin", "z");
  auto items = walk_all(tmp / "one.bin");
  ASSERT_EQ(items.size(), 1u);
  // A regular file is reported as Other, like the fifo above, and as the only item when it is the
  // root.
  EXPECT_EQ(items[0].type, WalkFileType::Other);
}

TEST(DirWalker, SkipCurrentDirLeavesOutTheSubtree) {
  TempDir tmp;
  fs::create_directories(tmp / "skip" / "deep");
  write_file(tmp / "skip" / "deep" / "f", "x");
  write_file(tmp / "keep", "x");
  DirWalker walker(tmp.path());
  std::vector<std::string> seen;
  while (auto item = walker.next()) {
    ASSERT_TRUE(item->has_value());
    std::string rel = (*item)->path.lexically_relative(tmp.path()).string();
    seen.push_back(rel);
    // Called right after the folder's own item, so its children are never yielded; the result is
    // sorted because the walk order of siblings is not fixed.
    if (rel == "skip") walker.skip_current_dir();
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{".", "keep", "skip"}));
}

TEST(DirWalker, DeepTreeStaysWithinTheOpenFolderLimit) {
  TempDir tmp;
  fs::path dir = tmp.path();
  // Builds the chain d0/d1/.../d39, forty levels deep; the "side" files all go in the root.
  for (int i = 0; i < 40; ++i) {
    dir /= "d" + std::to_string(i);
    write_file(tmp / ("side" + std::to_string(i)), "s");
  }
  fs::create_directories(dir);
  write_file(dir / "bottom.txt", "b");
  // A few siblings at several levels, so folders read into memory still yield them.
  fs::path level = tmp.path();
  // One sib.txt in each of the forty levels, so every level has a file to yield after its
  // subfolder.
  for (int i = 0; i < 40; ++i) {
    level /= "d" + std::to_string(i);
    write_file(level / "sib.txt", "s");
  }

  std::size_t most_open = 0;
  std::vector<std::string> errors;
  // A limit of 32 is below the 40 levels, so the walker must let go of folders during the descent
  // without losing their remaining entries.
  auto items = walk_all(tmp.path(), WalkOptions{.max_open_dirs = 32}, &errors, &most_open);
  EXPECT_TRUE(errors.empty());
  EXPECT_LE(most_open, 32u);
  // root + 40 folders + 40 side files + 40 sib files + bottom
  EXPECT_EQ(items.size(), 1u + 40 + 40 + 40 + 1);

  most_open = 0;
  // Even with only two folders open at once, the same 122 items must come back.
  auto narrow = walk_all(tmp.path(), WalkOptions{.max_open_dirs = 2}, &errors, &most_open);
  EXPECT_LE(most_open, 2u);
  EXPECT_EQ(narrow.size(), items.size());
}

TEST(DirWalker, UnreadableFolderIsOneErrorAndTheWalkGoesOn) {
  // Permissions do not stop root, so the unreadable folder would raise no error.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir tmp;
  fs::create_directories(tmp / "closed");
  write_file(tmp / "closed" / "f", "x");
  write_file(tmp / "open.txt", "x");
  // With mode 0 the folder is still listed in its parent, but its contents cannot be read: three
  // items, and one error that names the folder.
  ASSERT_EQ(chmod((tmp / "closed").c_str(), 0), 0);
  std::vector<std::string> errors;
  auto items = walk_all(tmp.path(), {}, &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("closed"), std::string::npos);
  EXPECT_EQ(items.size(), 3u);  // ., closed, open.txt
}

TEST(DirWalker, MissingRootIsAnError) {
  TempDir tmp;
  std::vector<std::string> errors;
  // A missing root yields no items and exactly one error.
  auto items = walk_all(tmp / "nope", {}, &errors);
  EXPECT_TRUE(items.empty());
  ASSERT_EQ(errors.size(), 1u);
}

}  // namespace
}  // namespace quenvor
