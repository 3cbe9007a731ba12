/*
 * Checks that decode_hex accepts either case, that encode_hex writes lowercase, and that refusals
 * report an odd length first, then the zero-based position and escaped form of the first bad
 * character.
 */
#include "quenvor/hex.h"

#include <gtest/gtest.h>

namespace quenvor {
namespace {

TEST(Hex, DecodesEitherCaseAndNamesTheFirstBadCharacter) {
  auto bytes = decode_hex("00fFa5");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0xa5}));
  EXPECT_EQ(encode_hex(std::span<const std::uint8_t>(*bytes)), "00ffa5");
  EXPECT_TRUE(decode_hex("")->empty());

  struct Case {
    std::string text;
    const char* expected;
  };
  // Positions count bytes, not characters: in the last case the two-byte é starts at byte 1.
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"xyz", "Odd number of digits"},  // length is checked first
      {"0g", "Invalid character 'g' at position 1"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"0\n", "Invalid character '\\n' at position 1"},
      {"'0", "Invalid character '\\'' at position 0"},
      {"\\0", "Invalid character '\\\\' at position 0"},
      {std::string("\x01", 1) + "0", "Invalid character '\\u{1}' at position 0"},
      {"0\xc3\xa9"
       "0",
       "Invalid character '\xc3\x83' at position 1"},  // the byte 0xc3 as U+00C3
  };
  for (const Case& c : cases) {
    auto result = decode_hex(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().message(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace quenvor
