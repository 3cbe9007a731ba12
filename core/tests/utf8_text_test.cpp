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

// Each escape form placed so that it starts at every offset around the limit: the cut never
// leaves a part of it, and keeps all that fits whole.
TEST(CutBetweenEscapes, NeverLeavesAPartialEscape) {
  constexpr std::size_t kLimit = 20;
  for (const std::string escape : {"\\\\", "\\\"", "\\0", "\\n", "\\u{7}", "\\u{7f}", "\\u{3b}"}) {
    for (std::size_t start = kLimit - escape.size() - 1; start <= kLimit; ++start) {
      const std::string text = std::string(start, 'a') + escape + "bc";
      SCOPED_TRACE(text);
      const std::string expected =
          start + escape.size() <= kLimit ? text.substr(0, kLimit) : std::string(start, 'a');
      EXPECT_EQ(cut_between_escapes(text, kLimit), expected);
    }
  }
  // Characters, not bytes; a backslash that begins no escape is one character.
  EXPECT_EQ(cut_between_escapes("\xc3\xa9\\u{7}x", 6), "\xc3\xa9\\u{7}");
  EXPECT_EQ(cut_between_escapes("\xc3\xa9\\u{7}x", 5), "\xc3\xa9");
  EXPECT_EQ(cut_between_escapes("a\\qb", 2), "a\\");
  EXPECT_EQ(cut_between_escapes("a\\u{zz}", 3), "a\\u");
  EXPECT_EQ(cut_between_escapes("short", 10), "short");
}

}  // namespace
}  // namespace quenvor
