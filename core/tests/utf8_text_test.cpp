#include "quenvor/utf8_text.h"

#include <gtest/gtest.h>

namespace quenvor {
namespace {

TEST(Utf8Text, NextScalarDecodesEachSequenceLengthAndRefusesIllFormedOnes) {
  struct Case {
    std::string text;
    char32_t value;
    std::size_t length;
  };
  const Case decoded[] = {
      {"A rest", U'A', 1},       {"\u00e9t\u00e9", U'\u00e9', 2},  {"\u2028", U'\u2028', 3},
      {"\u3000x", U'\u3000', 3}, {"\U000E0041", U'\U000E0041', 4}, {"\U0010FFFF", U'\U0010FFFF', 4},
  };
  for (const Case& c : decoded) {
    const auto scalar = next_utf8_scalar(c.text);
    ASSERT_TRUE(scalar) << c.text;
    EXPECT_EQ(scalar->value, c.value) << c.text;
    EXPECT_EQ(scalar->length, c.length) << c.text;
  }
  for (const std::string& bad :
       {std::string(), std::string("\xC0\x80"), std::string("\xED\xA0\x80"),
        std::string("\xF4\x90\x80\x80"), std::string("\xE2\x80")}) {
    EXPECT_FALSE(next_utf8_scalar(bad));
  }
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\uFFFDb");
}

TEST(CutChars, CountsCharactersNotBytes) {
  EXPECT_EQ(cut_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(cut_chars("abc", 10), "abc");
  EXPECT_EQ(cut_chars("\xe2\x80\x93\xe2\x80\x93", 1), "\xe2\x80\x93");
}

}  // namespace
}  // namespace quenvor
