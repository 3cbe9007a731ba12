/*
 * Encodes bytes as lowercase hex and decodes hex in either case. Decoding reports the first bad
 * character with its byte position, rendered by quoted_character.
 */
#include "quenvor/hex.h"

#include <cstdio>

namespace quenvor {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The offending byte as a quoted character: the byte is taken as the code point of the same
// value; quotes, backslashes and non-printing characters are escaped.
std::string quoted_character(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\0':
      return "'\\0'";
    default:
      break;
  }
  char buffer[16];
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0xad) {
    std::snprintf(buffer, sizeof buffer, "'\\u{%x}'", c);
    return buffer;
  }
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // U+00A0..U+00FF written as UTF-8.
  std::string out = "'";
  // Writes two-byte UTF-8 for the byte taken as a code point: 0xE9 gives 0xC3 0xA9.
  out += static_cast<char>(0xc0 | (c >> 6));
  out += static_cast<char>(0x80 | (c & 0x3f));
  out += "'";
  return out;
}

}  // namespace

int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string encode_hex(std::string_view bytes) {
  return encode_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  // Odd lengths are refused before any digit is read, and empty text decodes to no bytes.
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto hi_char = static_cast<unsigned char>(text[i]);
    const auto lo_char = static_cast<unsigned char>(text[i + 1]);
    const int hi = hex_digit_value(hi_char);
    // The high digit is checked first, so in "0G" the error names 'G' at position 1, and in "GG"
    // it names position 0.
    if (hi < 0) {
      return fail("Invalid character " + quoted_character(hi_char) + " at position " +
                  std::to_string(i));
    }
    const int lo = hex_digit_value(lo_char);
    if (lo < 0) {
      return fail("Invalid character " + quoted_character(lo_char) + " at position " +
                  std::to_string(i + 1));
    }
    // Each pair gives one byte, high digit first, so "a5" becomes 0xa5.
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

}  // namespace quenvor
