/*
 * Reads and writes 128-bit identifiers as text. It makes random version-4 values, parses the bare
 * 32-digit, hyphenated, braced and urn:uuid: forms, formats an identifier as hyphenated hex, and
 * hashes it for unordered containers. Parsing first tries a quick path chosen by the text's
 * length. Only when that fails does explain_failure walk the text again to build a message naming
 * the first fault a reader would notice. Both paths decode digits through hex_digit_value, so they
 * agree on which characters count as hex.
 */
#include "quenvor/uuid.h"

#include <cstdio>
#include <cstdlib>

#include "platform/random.h"
#include "quenvor/hex.h"

namespace quenvor {

namespace {

// Length of the UTF-8 sequence that starts with byte b (1 for a stray byte).
std::size_t utf8_length(unsigned char b) {
  // Lead bytes 0xF0 and up give 4, 0xE0–0xEF give 3 and 0xC0–0xDF give 2. Continuation bytes
  // 0x80–0xBF and ASCII fall through to 1, so a stray continuation byte is checked below as a
  // single byte.
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// Works out why text is not an identifier, in the order a reader would notice: a character
// that cannot appear, then the number of groups, then the length of the first wrong group.
// Positions count characters from 1 in the whole text.
std::string explain_failure(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  bool simple = true;
  // Strips the same wrappers that parse accepts. offset keeps the reported positions relative to
  // the whole text. simple stays true only for bare text, which alone can get the plain length
  // message.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
    simple = false;
  } else if (text.starts_with("urn:uuid:")) {
    body = text.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  std::size_t chars = 0;  // characters seen, for the position
  for (std::size_t i = 0; i < body.size();) {
    unsigned char b = static_cast<unsigned char>(body[i]);
    // Clamped to the bytes left, so a lead byte cut off at the end still yields a sequence that
    // lies inside body.
    std::size_t len = std::min(utf8_length(b), body.size() - i);
    // Any multi-byte sequence is reported whole, as written, at its character position. For
    // example, a two-byte character at character index 3 of braced text is reported "at 5": 3 +
    // offset 1 + 1.
    if (len > 1) {
      return "invalid character: found `" + std::string(body.substr(i, len)) + "` at " +
             std::to_string(chars + offset + 1);
    }
    if (b == '-') {
      // Only the first four hyphen positions are stored. Extra hyphens still count toward the
      // group-count message.
      if (hyphens < 4) bounds[hyphens] = chars;
      ++hyphens;
    } else if (hex_digit_value(b) < 0) {
      return "invalid character: found `" + std::string(1, static_cast<char>(b)) + "` at " +
             std::to_string(chars + offset + 1);
    }
    i += len;
    ++chars;
  }
  // Bare text with no hyphens is judged by its byte length alone. For example, "1234" gives
  // "invalid length: found 4".
  if (hyphens == 0 && simple) return "invalid length: found " + std::to_string(text.size());
  // The group count is hyphens + 1. For example, two hyphens report "found 3".
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  static constexpr std::size_t starts[5] = {0, 9, 14, 19, 24};
  static constexpr std::size_t lengths[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // Hyphen g must sit just before group g+1 starts, at character 8, 13, 18 or 23. found is the
    // gap since the previous hyphen. For example, hyphens at 8 and 12 give group 1 a length of 12
    // - (8 + 1) = 3.
    if (bounds[g] != starts[g + 1] - 1) {
      std::size_t found = bounds[g] - (g == 0 ? 0 : bounds[g - 1] + 1);
      return "invalid group length in group " + std::to_string(g) + ": expected " +
             std::to_string(lengths[g]) + ", found " + std::to_string(found);
    }
  }
  // With all four hyphens in place, only the last group can be wrong. Its length is chars - 24.
  if (chars != 36) {
    return "invalid group length in group 4: expected 12, found " +
           std::to_string(chars - starts[4]);
  }
  // Fallback when none of the checks above finds a fault.
  return "failed to parse a UUID";
}

// Decodes pairs of hex digits into out, high nibble first, so "4f" becomes 0x4F. It returns false
// at the first pair holding a non-digit, leaving the bytes before it written. Each caller here
// passes an even-length run.
bool parse_hex_run(std::string_view hex, std::uint8_t* out) {
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit_value(static_cast<unsigned char>(hex[i]));
    int lo = hex_digit_value(static_cast<unsigned char>(hex[i + 1]));
    if (hi < 0 || lo < 0) return false;
    *out++ = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

// Fills the bytes from the platform random source. With no randomness there is no identifier to
// return, so the process aborts after printing the reason.
Uuid Uuid::new_v4() {
  Bytes bytes{};
  if (auto ok = platform::fill_random(bytes); !ok) {
    std::fprintf(stderr, "Error: no random bytes for an identifier: %s\n",
                 ok.error().message().c_str());
    std::abort();
  }
  // Keeps the low nibble of byte 6 and sets its high nibble to 4, so 0xAB becomes 0x4B. Byte 8
  // keeps its low six bits and gets 10 on top, so 0xFF becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

Result<Uuid> Uuid::parse(std::string_view text) {
  std::string_view hyphenated;
  // Length picks the form: 32 is bare hex, 36 hyphenated, 38 braced and 45 urn-prefixed. A 38- or
  // 45-character text without its wrapper leaves hyphenated empty and falls through to the error.
  switch (text.size()) {
    case 32: {
      Bytes bytes{};
      if (parse_hex_run(text, bytes.data())) return Uuid(bytes);
      return fail(explain_failure(text));
    }
    case 36:
      hyphenated = text;
      break;
    case 38:
      if (text.front() == '{' && text.back() == '}') hyphenated = text.substr(1, 36);
      break;
    case 45:
      if (text.starts_with("urn:uuid:")) hyphenated = text.substr(9);
      break;
    default:
      return fail(explain_failure(text));
  }
  // The hyphens are checked at fixed places before any hex is read. Each group then decodes into
  // its own bytes: 0–3, 4–5, 6–7, 8–9 and 10–15.
  if (hyphenated.size() == 36 && hyphenated[8] == '-' && hyphenated[13] == '-' &&
      hyphenated[18] == '-' && hyphenated[23] == '-') {
    Bytes bytes{};
    if (parse_hex_run(hyphenated.substr(0, 8), bytes.data()) &&
        parse_hex_run(hyphenated.substr(9, 4), bytes.data() + 4) &&
        parse_hex_run(hyphenated.substr(14, 4), bytes.data() + 6) &&
        parse_hex_run(hyphenated.substr(19, 4), bytes.data() + 8) &&
        parse_hex_run(hyphenated.substr(24, 12), bytes.data() + 10)) {
      return Uuid(bytes);
    }
  }
  // Every failure re-examines the original text, wrapper included, so the positions in the message
  // count from its first character.
  return fail(explain_failure(text));
}

std::string Uuid::to_string() const {
  std::string out = encode_hex(bytes_);
  // Hyphens are inserted from the rightmost position leftward, so the earlier offsets stay valid.
  // The 32 hex characters become groups of 8-4-4-4-12.
  for (std::size_t at : {20, 16, 12, 8}) out.insert(at, 1, '-');
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace quenvor

std::size_t std::hash<quenvor::Uuid>::operator()(const quenvor::Uuid& id) const noexcept {
  std::size_t h = 0;
  // A polynomial fold with multiplier 131 over every byte. Unsigned overflow wraps, which is well
  // defined.
  for (auto b : id.bytes()) h = h * 131 + b;
  return h;
}
