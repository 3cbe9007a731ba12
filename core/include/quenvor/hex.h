// Hexadecimal text: digests are written in lowercase; keys and signatures are read in
// either case.
//
// Thread safety: pure functions.
//
// Errors: decode_hex only, with the texts below.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor/error.h"

namespace quenvor {

// The value (0-15) of one hex digit of either case, or -1 for any other byte.
int hex_digit_value(unsigned char c);

// Lowercase hex of the bytes, two digits a byte.
std::string encode_hex(std::span<const std::uint8_t> bytes);
std::string encode_hex(std::string_view bytes);

// Decodes hex digits of either case, two a byte. An odd length fails with "Odd number of
// digits" (checked first); a bad digit with "Invalid character 'x' at position N" (N the
// zero-based byte index, the character written as a quoted, escaped character).
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

}  // namespace quenvor
