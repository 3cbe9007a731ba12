/*
 * Validates, decodes, repairs, truncates and escapes UTF-8 text for display. utf8_sequence_length
 * is the strict check that most of the other functions build on: it accepts only well-formed
 * sequences, refusing overlong forms, surrogates and code points above U+10FFFF. lossy_utf8
 * replaces each bad byte with U+FFFD. The cut functions count characters by a looser lead-byte
 * rule. escape_controls and shown_name rewrite control characters as backslash escapes, which
 * cut_between_escapes keeps whole.
 */
#include "quenvor/utf8_text.h"

#include <cctype>
#include <cstdint>

namespace quenvor {

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  // The default continuation range is 80 to BF, and some lead bytes narrow the second byte. E0
  // needs A0 or above, which refuses overlong three-byte forms. ED caps at 9F to exclude
  // surrogates. F0 needs 90 or above, and F4 caps at 8F to stay at or below U+10FFFF. Leads C0, C1
  // and F5 and above fall to the final else.
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short at the end returns 0, like an invalid one.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

std::optional<Utf8Scalar> next_utf8_scalar(std::string_view text) {
  const std::size_t length = utf8_sequence_length(text);
  if (length == 0) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  // The lead byte's payload bits, then six bits from each continuation byte.
  constexpr std::uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // For E2 82 AC: 0x02 from the lead, then (0x02<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC,
  // with length 3.
  char32_t value = byte(0) & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(i) & 0x3Fu);
  return Utf8Scalar{value, length};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n == 0) {
      // Emits one replacement per bad byte, then resynchronises at the next byte. For example,
      // "A\xFF" becomes A followed by EF BF BD.
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

namespace {

// Bytes of the character at the front of a non-empty text as cut_chars counts characters: a
// UTF-8 sequence (as much of it as is there), or one byte that begins none.
std::size_t char_bytes(std::string_view text) {
  auto c = static_cast<unsigned char>(text[0]);
  // This is looser than utf8_sequence_length because only the lead bit pattern counts, so 0xC0 or
  // 0xF5 still start a multi-byte character. A stray continuation byte counts as one character,
  // and a sequence cut short counts with the bytes present.
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 1;
  std::size_t k = 1;
  while (k < len && k < text.size() && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) ++k;
  return k;
}

// Bytes of the escape of escape_controls' forms at the front of a text that begins with a
// backslash; 1 when none begins there.
std::size_t escape_bytes(std::string_view text) {
  if (text.size() >= 2 && std::string_view("\\\"0trn").find(text[1]) != std::string_view::npos)
    return 2;
  if (text.starts_with("\\u{")) {
    std::size_t end = 3;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > 3 && end < text.size() && text[end] == '}') return end + 1;
  }
  return 1;
}

}  // namespace

std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  // Counts characters, not bytes, and never cuts inside a sequence: "é!" (C3 A9 21) with limit 1
  // keeps two bytes.
  for (std::size_t count = 0; i < text.size() && count < limit; ++count) {
    i += char_bytes(text.substr(i));
  }
  return std::string(text.substr(0, i));
}

std::string cut_between_escapes(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    const bool escape = rest[0] == '\\';
    const std::size_t bytes = escape ? escape_bytes(rest) : char_bytes(rest);
    const std::size_t chars = escape ? bytes : 1;  // an escape is ASCII
    if (count + chars > limit) break;
    count += chars;
    i += bytes;
  }
  return std::string(text.substr(0, i));
}

std::string escape_controls(std::string_view text, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape_code = [](std::string& out, unsigned char code) {
    out += "\\u{";
    if (code >= 0x10) out += kHex[code >> 4];
    out += kHex[code & 0xF];
    out += '}';
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
      case '\\':
        // Quote and backslash are escaped only for quoted output; unquoted, they pass through
        // unchanged.
        if (quoted) out += '\\';
        out += static_cast<char>(c);
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          escape_code(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          escape_code(out, static_cast<unsigned char>(text[++i]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string shown_name(std::string_view name) {
  std::string text;
  // Invalid bytes become U+FFFD first. Backslashes are then doubled, so an escape added by
  // escape_controls cannot be confused with a backslash from the name.
  for (const char c : lossy_utf8(name)) {
    if (c == '\\') text += '\\';
    text += c;
  }
  return escape_controls(text);
}

}  // namespace quenvor
