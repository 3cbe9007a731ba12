// The one definition of "the same path" and "at or below" that the scanner's exclusions, the
// vault, the scan walk and the monitor share.
#include "quenvor/path_text.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvor {
namespace {

// The comparison works on components rather than text: empty and "." parts drop out, so "/a//b/"
// and "/a/./b" equal "/a/b". "/a/bc" is not within "/a/b" although it starts with that text. Case
// counts, a relative path never matches an absolute one, and every absolute path is within "/".
TEST(PathText, SamePathAndWithinCompareComponentsNotText) {
  struct Case {
    const char* path;
    const char* prefix;
    bool equal;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true, true},    {"/a//b/", "/a/b", true, true},
      {"/a/./b", "/a/b", true, true},  {"/a/b/c", "/a/b", false, true},
      {"/a/bc", "/a/b", false, false}, {"/a", "/a/b", false, false},
      {"/A/b", "/a/b", false, false},  {"a/b", "/a/b", false, false},
      {"/anything", "/", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_text::same_path(c.path, c.prefix), c.equal) << c.path << " vs " << c.prefix;
    EXPECT_EQ(path_text::is_within(c.path, c.prefix), c.within) << c.path << " in " << c.prefix;
  }
}

TEST(PathText, ComponentsJoinNameAndExtension) {
  using Parts = std::vector<std::string>;
  // An absolute path keeps "/" as its first component, and empty and "." parts are dropped.
  EXPECT_EQ(path_text::components("/a//b/./c/"), (Parts{"/", "a", "b", "c"}));
  // A leading "." is kept, and ".." stays as a component; it is not resolved against "a".
  EXPECT_EQ(path_text::components("./a/../b"), (Parts{".", "a", "..", "b"}));
  EXPECT_EQ(path_text::components("/"), (Parts{"/"}));
  // Joins components [0, 3): "/" then "a" then "b" gives "/a/b", with no doubled slash after the
  // root.
  EXPECT_EQ(path_text::join({"/", "a", "b", "c"}, 0, 3), "/a/b");
  EXPECT_EQ(path_text::join({"a", "b"}, 0, 2), "a/b");

  EXPECT_EQ(path_text::file_name("/a/b.txt/"), "b.txt");
  // ".." and the root have no file name; a trailing slash does not stop "b.txt" from being found.
  EXPECT_EQ(path_text::file_name("/a/.."), std::nullopt);
  EXPECT_EQ(path_text::file_name("/"), std::nullopt);
  // The extension is the text after the last dot, with its case kept.
  EXPECT_EQ(path_text::extension("/a/b.tar.GZ"), "GZ");
  // A trailing dot gives an empty extension, which differs from none; a leading dot alone, no dot
  // at all, or a non-ASCII byte after the dot gives none.
  EXPECT_EQ(path_text::extension("/a/name."), "");
  EXPECT_EQ(path_text::extension("/a/.profile"), std::nullopt);
  EXPECT_EQ(path_text::extension("/a/noext"), std::nullopt);
  EXPECT_EQ(path_text::extension("/a/b.\xff"), std::nullopt);
  // Only ASCII letters are lowered; the UTF-8 bytes of "É" pass through unchanged.
  EXPECT_EQ(path_text::ascii_lower("AbC-\xc3\x89"), "abc-\xc3\x89");
}

}  // namespace
}  // namespace quenvor
