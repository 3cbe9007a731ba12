/*
 * Implements the JSON reader's two sources: TextReader walks raw text with an index i_, and
 * ValueReader answers the same questions from an already parsed Value. Each TextReader method
 * skips whitespace, consumes what it accepts, and reports a ReaderError carrying a category, a
 * message and a line and column derived from i_. TextSeqAccess and TextMapAccess handle the commas
 * between elements for read_any, which builds a Value tree with enter and leave bounding depth,
 * while ignore_value skips a value without recursion. The error builders at the top produce the
 * shared "invalid type: X, expected Y" texts, so both readers word their faults alike.
 */
#include "json_reader.h"

#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "json_names.h"
#include "quenvor/hex.h"
#include "quenvor/utf8_text.h"

namespace quenvor::json::detail {

// ---- Errors --------------------------------------------------------------------------------

std::string ReaderError::text() const {
  std::string out;
  if (path_set && !path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  if (positioned) {
    out += " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  return out;
}

ReaderError custom(std::string message) {
  // Data errors start without a position. TextReader::fix_position adds one later where the error
  // arises from text.
  ReaderError e;
  e.category = Category::Data;
  e.message = std::move(message);
  return e;
}

Unexpected unexpected_null() { return {"null"}; }
Unexpected unexpected_bool(bool b) {
  return {std::string("boolean `") + (b ? "true" : "false") + "`"};
}
Unexpected unexpected_unsigned(std::uint64_t n) { return {"integer `" + std::to_string(n) + "`"}; }
Unexpected unexpected_signed(std::int64_t n) { return {"integer `" + std::to_string(n) + "`"}; }
Unexpected unexpected_float(double x) { return {"floating point `" + format_float(x) + "`"}; }
Unexpected unexpected_seq() { return {"sequence"}; }
Unexpected unexpected_map() { return {"map"}; }

// The text in double quotes with the escapes a debug print uses (escape_controls).
Unexpected unexpected_str(std::string_view s) {
  return {"string \"" + escape_controls(s, /*quoted=*/true) + "\""};
}

// Describes each Value type with the same text a TextReader gives for the matching token, so both
// readers produce identical messages for the same input.
Unexpected unexpected_of(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return unexpected_null();
    case Value::Type::Bool:
      return unexpected_bool(v.as_bool());
    case Value::Type::UInt:
      return unexpected_unsigned(v.as_uint());
    case Value::Type::Int:
      return unexpected_signed(v.as_int());
    case Value::Type::Float:
      return unexpected_float(v.as_float());
    case Value::Type::String:
      return unexpected_str(v.as_string());
    case Value::Type::Array:
      return unexpected_seq();
    case Value::Type::Object:
      return unexpected_map();
  }
  // Reached only for a type value outside the enumeration.
  return unexpected_null();
}

ReaderError invalid_type(const Unexpected& found, std::string_view expecting) {
  return custom("invalid type: " + found.text + ", expected " + std::string(expecting));
}
ReaderError invalid_value(const Unexpected& found, std::string_view expecting) {
  return custom("invalid value: " + found.text + ", expected " + std::string(expecting));
}
ReaderError invalid_length(std::size_t n, std::string_view expecting) {
  return custom("invalid length " + std::to_string(n) + ", expected " + std::string(expecting));
}
ReaderError missing_field(std::string_view key) {
  return custom("missing field `" + std::string(key) + "`");
}
ReaderError duplicate_field(std::string_view key) {
  return custom("duplicate field `" + std::string(key) + "`");
}
std::string in_sequence(std::size_t n) {
  // The singular form is used only for exactly 1, so 0 gives "0 elements in sequence".
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

namespace {

const char* code_text(Code code) {
  switch (code) {
    case Code::EofWhileParsingList:
      return "EOF while parsing a list";
    case Code::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Code::EofWhileParsingString:
      return "EOF while parsing a string";
    case Code::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Code::ExpectedColon:
      return "expected `:`";
    case Code::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Code::ExpectedSomeIdent:
      return "expected ident";
    case Code::ExpectedSomeValue:
      return "expected value";
    case Code::InvalidEscape:
      return "invalid escape";
    case Code::InvalidNumber:
      return "invalid number";
    case Code::NumberOutOfRange:
      return "number out of range";
    case Code::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString:
      return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Code::TrailingComma:
      return "trailing comma";
    case Code::TrailingCharacters:
      return "trailing characters";
    case Code::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "";
}

// Only the four end-of-input codes count as Eof. Every other code, RecursionLimitExceeded
// included, is Syntax.
Category code_category(Code code) {
  switch (code) {
    case Code::EofWhileParsingList:
    case Code::EofWhileParsingObject:
    case Code::EofWhileParsingString:
    case Code::EofWhileParsingValue:
      return Category::Eof;
    default:
      return Category::Syntax;
  }
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Encodes a code point as one to four bytes, chosen by its range. For example, U+00E9 is below
// 0x800 and becomes 0xC3 0xA9. In this file the only caller is parse_escape, which never passes a
// surrogate.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decimal text to double, independent of the process locale (a desktop toolkit may set one
// whose decimal separator is a comma).
double parse_double(const std::string& text) {
  // The C locale is created once per process and kept. If newlocale fails, plain strtod is used
  // and the process locale applies.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) return std::strtod(text.c_str(), nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

Unexpected Number::unexpected() const {
  switch (kind) {
    case U:
      return unexpected_unsigned(u);
    case I:
      return unexpected_signed(i);
    case F:
      return unexpected_float(f);
  }
  return unexpected_null();
}

Value Number::to_value() const {
  switch (kind) {
    case U:
      return Value(u);
    case I:
      return Value(i);
    case F:
      return Value(f);
  }
  return Value();
}

std::string join_path(const std::string& parent, std::string_view key) {
  // Top-level keys get no leading dot: "" and "a" give "a", and "a" and "b" give "a.b". join_index
  // gives "a[0]", or just "[0]" at the top level.
  if (parent.empty()) return std::string(key);
  return parent + "." + std::string(key);
}

std::string join_index(const std::string& parent, std::size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

// ---- Text reader: positions and punctuation --------------------------------------------------

std::pair<std::size_t, std::size_t> TextReader::position_of_index(std::size_t i) const {
  // Line from 1; column counts the bytes of the line before index i (the column of the last
  // byte consumed).
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  // Scans from the start of the text on every call, so the cost grows with i. It runs only when an
  // error is built.
  for (std::size_t k = 0; k < i; ++k) {
    if (s_[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return {line, i - start_of_line};
}

ReaderError TextReader::error(Code code) const {
  ReaderError e;
  e.category = code_category(code);
  e.message = code_text(code);
  e.positioned = true;
  // Uses i_ as it stands, after the offending byte was consumed, so the column names the last byte
  // consumed.
  std::tie(e.line, e.column) = position_of_index(i_);
  return e;
}

ReaderError TextReader::peek_error(Code code) const {
  ReaderError e;
  e.category = code_category(code);
  e.message = code_text(code);
  e.positioned = true;
  std::tie(e.line, e.column) = position_of_index(std::min(s_.size(), i_ + 1));
  return e;
}

void TextReader::fix_position(ReaderError& e) const {
  // An error that already has a position keeps it. Only errors without one, such as custom data
  // errors, get the current i_.
  if (e.positioned) return;
  e.positioned = true;
  std::tie(e.line, e.column) = position_of_index(i_);
}

std::optional<unsigned char> TextReader::parse_whitespace() {
  // Only the four JSON whitespace bytes are skipped. The next byte is returned without being
  // consumed, or nullopt at the end of the text.
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return std::nullopt;
}

ReaderStatus TextReader::parse_ident(std::string_view rest) {
  // Called after the first letter has been eaten. For example, "nul" at the end of the text gives
  // EofWhileParsingValue, and "nulx" gives ExpectedSomeIdent at the x.
  for (char expected : rest) {
    auto c = next_char();
    if (!c) return err(error(Code::EofWhileParsingValue));
    if (*c != static_cast<unsigned char>(expected)) return err(error(Code::ExpectedSomeIdent));
  }
  return {};
}

ReaderStatus TextReader::parse_object_colon() {
  auto c = parse_whitespace();
  if (c == ':') {
    eat_char();
    return {};
  }
  if (c) return err(peek_error(Code::ExpectedColon));
  return err(peek_error(Code::EofWhileParsingObject));
}

ReaderStatus TextReader::end_seq() {
  auto c = parse_whitespace();
  if (c == ']') {
    eat_char();
    return {};
  }
  // A comma after the last element is consumed and then reported: as TrailingComma when ']'
  // follows it, otherwise as TrailingCharacters.
  if (c == ',') {
    eat_char();
    if (parse_whitespace() == ']') return err(peek_error(Code::TrailingComma));
    return err(peek_error(Code::TrailingCharacters));
  }
  if (c) return err(peek_error(Code::TrailingCharacters));
  return err(peek_error(Code::EofWhileParsingList));
}

ReaderStatus TextReader::end_map() {
  auto c = parse_whitespace();
  if (c == '}') {
    eat_char();
    return {};
  }
  // A comma here is reported as TrailingComma without being consumed, and any other byte as
  // TrailingCharacters.
  if (c == ',') return err(peek_error(Code::TrailingComma));
  if (c) return err(peek_error(Code::TrailingCharacters));
  return err(peek_error(Code::EofWhileParsingObject));
}

ReaderStatus TextReader::end() {
  // Only whitespace may follow the top-level value.
  if (parse_whitespace()) return err(peek_error(Code::TrailingCharacters));
  return {};
}

// ---- Text reader: numbers --------------------------------------------------------------------

ReaderResult<Number> TextReader::parse_integer(bool positive) {
  // Called after any '-' has been eaten, with positive false in that case. start marks the first
  // digit, so the text later given to parse_double has no sign, and the sign is applied
  // afterwards.
  const std::size_t start = i_;
  auto c = next_char();
  if (!c) return err(error(Code::EofWhileParsingValue));
  if (*c == '0') {
    // A leading zero may not be followed by another digit: "01" is InvalidNumber, while "0", "0.5"
    // and "0e1" continue.
    if (is_digit(peek_or_null())) return err(peek_error(Code::InvalidNumber));
    return parse_number_tail(positive, start, 0, false);
  }
  if (*c < '1' || *c > '9') return err(error(Code::InvalidNumber));
  std::uint64_t significand = *c - '0';
  for (;;) {
    unsigned char d = peek_or_null();
    if (!is_digit(d)) return parse_number_tail(positive, start, significand, false);
    const std::uint64_t digit = d - '0';
    // Tests whether significand * 10 + digit would pass UINT64_MAX without overflowing. With
    // significand 1844674407370955161, digit 5 still fits (18446744073709551615), while digit 6
    // triggers the overflow path.
    if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      // Too long for 64 bits: the rest of the integer is read as floating point.
      while (is_digit(peek_or_null())) eat_char();
      return parse_number_tail(positive, start, significand, true);
    }
    eat_char();
    significand = significand * 10 + digit;
  }
}

ReaderResult<Number> TextReader::parse_number_tail(bool positive, std::size_t start,
                                                   std::uint64_t significand, bool overflowed) {
  bool is_float = overflowed;
  // Tracks whether every digit read so far is zero, so a huge exponent on 0.000 yields zero
  // instead of an out-of-range error. An overflowed significand is never counted as zero.
  bool zero_significand = significand == 0 && !overflowed;
  unsigned char c = peek_or_null();
  if (c == '.') {
    is_float = true;
    eat_char();
    bool any = false;
    while (is_digit(peek_or_null())) {
      if (peek_or_null() != '0') zero_significand = false;
      eat_char();
      any = true;
    }
    // A decimal point needs at least one digit after it. "1." followed by another byte is
    // InvalidNumber, and at the end of the text it is EofWhileParsingValue.
    if (!any) {
      if (peek()) return err(peek_error(Code::InvalidNumber));
      return err(peek_error(Code::EofWhileParsingValue));
    }
    c = peek_or_null();
  }
  if (c == 'e' || c == 'E') {
    is_float = true;
    eat_char();
    bool positive_exp = true;
    if (peek_or_null() == '+') {
      eat_char();
    } else if (peek_or_null() == '-') {
      eat_char();
      positive_exp = false;
    }
    auto first = next_char();
    // The exponent marker and its optional sign must be followed by a digit, so "1e" and "1e+x"
    // are refused.
    if (!first) return err(error(Code::EofWhileParsingValue));
    if (!is_digit(*first)) return err(error(Code::InvalidNumber));
    std::int64_t exp = *first - '0';
    while (is_digit(peek_or_null())) {
      const int digit = peek_or_null() - '0';
      eat_char();
      if (exp > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
        // An exponent beyond 32 bits: infinity is refused, zero stays zero.
        if (!zero_significand && positive_exp) return err(error(Code::NumberOutOfRange));
        while (is_digit(peek_or_null())) eat_char();
        // A huge negative exponent on a nonzero significand also ends here as a signed zero. For
        // example, 1e-99999999999 gives 0.0 and -1e-99999999999 gives -0.0.
        Number n;
        n.kind = Number::F;
        n.f = positive ? 0.0 : -0.0;
        return n;
      }
      exp = exp * 10 + digit;
    }
  }
  Number n;
  if (!is_float) {
    if (positive) {
      n.kind = Number::U;
      n.u = significand;
    } else if (significand == 0 || significand > std::uint64_t{1} << 63) {
      n.kind = Number::F;
      n.f = -static_cast<double>(significand);
    } else {
      n.kind = Number::I;
      // 2^63 maps to INT64_MIN directly, because casting 2^63 to int64 before negating is not
      // possible.
      n.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(significand);
    }
    return n;
  }
  // The text from start to i_ (digits, point and exponent, without a sign) goes to the
  // locale-independent parser.
  double value = parse_double(std::string(s_.substr(start, i_ - start)));
  // A double that overflows to infinity, such as 1e400, is refused. A result that underflows is
  // returned as parsed.
  if (std::isinf(value)) return err(error(Code::NumberOutOfRange));
  n.kind = Number::F;
  n.f = positive ? value : -value;
  return n;
}

// ---- Text reader: strings --------------------------------------------------------------------

ReaderResult<std::uint16_t> TextReader::decode_hex_escape() {
  // When fewer than four bytes remain, i_ is moved to the end of the text so that the error is
  // positioned there.
  if (i_ + 4 > s_.size()) {
    i_ = s_.size();
    return err(error(Code::EofWhileParsingString));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_digit_value(static_cast<unsigned char>(s_[i_]));
    ++i_;
    // i_ has already moved past the bad digit, so the error column names that digit.
    if (v < 0) return err(error(Code::InvalidEscape));
    n = static_cast<std::uint16_t>(n << 4 | v);
  }
  return n;
}

ReaderStatus TextReader::parse_escape(std::string& out) {
  auto c = next_char();
  if (!c) return err(error(Code::EofWhileParsingString));
  switch (*c) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return err(error(Code::InvalidEscape));
  }
  auto n = decode_hex_escape();
  if (!n) return err(std::move(n.error()));
  if (*n >= 0xDC00 && *n <= 0xDFFF) return err(error(Code::LoneLeadingSurrogateInHexEscape));
  if (*n < 0xD800 || *n > 0xDBFF) {
    push_utf8(out, *n);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  auto next = peek();
  if (!next) return err(error(Code::EofWhileParsingString));
  eat_char();
  if (*next != '\\') return err(error(Code::UnexpectedEndOfHexEscape));
  next = peek();
  if (!next) return err(error(Code::EofWhileParsingString));
  eat_char();
  if (*next != 'u') return err(error(Code::UnexpectedEndOfHexEscape));
  auto n2 = decode_hex_escape();
  if (!n2) return err(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return err(error(Code::LoneLeadingSurrogateInHexEscape));
  push_utf8(out, ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
  return {};
}

ReaderResult<std::string> TextReader::parse_str() {
  std::string out;
  // start marks the beginning of the pending run of plain bytes, which is copied in bulk at the
  // next quote or backslash.
  std::size_t start = i_;
  for (;;) {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      // Stops at the closing quote, a backslash, or a raw control byte below 0x20. Bytes from 0x80
      // upward pass through and are checked as UTF-8 only once the string is complete.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == s_.size()) return err(error(Code::EofWhileParsingString));
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      // UTF-8 is checked over the whole decoded result, so raw bytes and bytes produced by escapes
      // are validated together.
      if (!is_valid_utf8(out)) return err(error(Code::InvalidUnicodeCodePoint));
      return out;
    }
    if (c == '\\') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      if (auto ok = parse_escape(out); !ok) return err(std::move(ok.error()));
      start = i_;
      continue;
    }
    // i_ steps past the control byte so that the error column names it.
    ++i_;
    return err(error(Code::ControlCharacterWhileParsingString));
  }
}

// ---- Text reader: skipping a value -----------------------------------------------------------

// Iterative, with an explicit stack of open brackets, so a dropped value may nest deeply.
// Strings and numbers are read in full and dropped: a dropped value is refused for the same
// faults (bad UTF-8, lone surrogates, numbers out of range), at the same place, as a read one.
ReaderStatus TextReader::ignore_value() {
  std::string open;  // the brackets still open, innermost last
  std::optional<unsigned char> enclosing;
  // Each round reads one token and then settles the container state. For example, in [1,{"a":[]}]
  // the outer '[' becomes frame, 1 is read with enclosing '[', and '{' pushes '[' onto open and
  // reads key a. The inner '[' pushes '{' onto open, then its ']' returns to '{', '}' returns to
  // '[', and the final ']' with open empty ends the skip.
  for (;;) {
    auto peek = parse_whitespace();
    if (!peek) return err(peek_error(Code::EofWhileParsingValue));
    std::optional<unsigned char> frame;
    switch (*peek) {
      case 'n':
        eat_char();
        if (auto ok = parse_ident("ull"); !ok) return ok;
        break;
      case 't':
        eat_char();
        if (auto ok = parse_ident("rue"); !ok) return ok;
        break;
      case 'f':
        eat_char();
        if (auto ok = parse_ident("alse"); !ok) return ok;
        break;
      case '-':
        eat_char();
        if (auto n = parse_integer(false); !n) return err(std::move(n.error()));
        break;
      case '"':
        eat_char();
        if (auto text = parse_str(); !text) return err(std::move(text.error()));
        break;
      case '[':
      case '{':
        // The container being left for the new one is saved on open, so the stack holds every
        // outer bracket.
        if (enclosing) open += static_cast<char>(*enclosing);
        enclosing.reset();
        eat_char();
        frame = *peek;
        break;
      default:
        if (is_digit(*peek)) {
          if (auto n = parse_integer(true); !n) return err(std::move(n.error()));
          break;
        }
        return err(peek_error(Code::ExpectedSomeValue));
    }
    bool accept_comma;
    unsigned char current;
    // A bracket just opened waits for its first element or its close, with no comma allowed. After
    // a scalar, the current container expects a comma or its close.
    if (frame) {
      accept_comma = false;
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!open.empty()) {
      accept_comma = true;
      current = static_cast<unsigned char>(open.back());
      open.pop_back();
    } else {
      return {};
    }
    for (;;) {
      auto c = parse_whitespace();
      if (c == ',' && accept_comma) {
        eat_char();
        break;
      }
      if ((c == ']' && current == '[') || (c == '}' && current == '{')) {
        eat_char();
        // Closing the outermost bracket ends the skip. Otherwise the next outer container resumes,
        // where a comma or a further close may follow.
        if (open.empty()) return {};
        current = static_cast<unsigned char>(open.back());
        open.pop_back();
        accept_comma = true;
        continue;
      }
      // Right after an opening bracket, any other byte starts the first element, which the outer
      // loop reads. Anywhere else it means a missing comma.
      if (c) {
        if (accept_comma) {
          return err(peek_error(current == '[' ? Code::ExpectedListCommaOrEnd
                                               : Code::ExpectedObjectCommaOrEnd));
        }
        break;
      }
      return err(
          peek_error(current == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject));
    }
    // In an object, each element starts with a string key and a colon, consumed here so that the
    // outer loop reads only the member's value.
    if (current == '{') {
      auto c = parse_whitespace();
      if (c == '"') {
        eat_char();
      } else if (c) {
        return err(peek_error(Code::KeyMustBeAString));
      } else {
        return err(peek_error(Code::EofWhileParsingObject));
      }
      if (auto text = parse_str(); !text) return err(std::move(text.error()));
      c = parse_whitespace();
      if (c == ':') {
        eat_char();
      } else if (c) {
        return err(peek_error(Code::ExpectedColon));
      } else {
        return err(peek_error(Code::EofWhileParsingObject));
      }
    }
    // The container stays current for the value read in the next round.
    enclosing = current;
  }
}

// ---- Text reader: kinds --------------------------------------------------------------------

ReaderError TextReader::peek_invalid_type(std::string_view expecting) {
  // Reads the offending scalar in full so the message can show it, for example "invalid type:
  // integer `5`, expected a boolean". A bracket is described as sequence or map without being
  // consumed. If reading the scalar hits a syntax error, that error is returned in place of the
  // type error.
  ReaderError e;
  switch (peek_or_null()) {
    case 'n':
      eat_char();
      if (auto ok = parse_ident("ull"); !ok) return ok.error();
      e = invalid_type(unexpected_null(), expecting);
      break;
    case 't':
      eat_char();
      if (auto ok = parse_ident("rue"); !ok) return ok.error();
      e = invalid_type(unexpected_bool(true), expecting);
      break;
    case 'f':
      eat_char();
      if (auto ok = parse_ident("alse"); !ok) return ok.error();
      e = invalid_type(unexpected_bool(false), expecting);
      break;
    case '-': {
      eat_char();
      auto n = parse_integer(false);
      if (!n) return n.error();
      e = invalid_type(n->unexpected(), expecting);
      break;
    }
    case '"': {
      eat_char();
      auto s = parse_str();
      if (!s) return s.error();
      e = invalid_type(unexpected_str(*s), expecting);
      break;
    }
    case '[':
      e = invalid_type(unexpected_seq(), expecting);
      break;
    case '{':
      e = invalid_type(unexpected_map(), expecting);
      break;
    default:
      if (is_digit(peek_or_null())) {
        auto n = parse_integer(true);
        if (!n) return n.error();
        e = invalid_type(n->unexpected(), expecting);
        break;
      }
      return peek_error(Code::ExpectedSomeValue);
  }
  // If the error has no position yet, it gets the point where reading stopped, just past the
  // scalar.
  fix_position(e);
  return e;
}

// Parses the number in full and then sorts it. An unsigned value within max is returned; a larger
// unsigned value or any negative integer is an invalid value. A float, including -0 and an integer
// too long for 64 bits, is an invalid type. For example, max 255 and text 300 give "invalid value:
// integer `300`, expected ...".
ReaderResult<std::uint64_t> TextReader::read_unsigned(std::uint64_t max,
                                                      std::string_view expecting) {
  auto peek = parse_whitespace();
  if (!peek) return err(peek_error(Code::EofWhileParsingValue));
  // A placeholder only: every path below either assigns n or returns.
  ReaderResult<Number> n = err(ReaderError{});
  if (*peek == '-') {
    eat_char();
    n = parse_integer(false);
  } else if (is_digit(*peek)) {
    n = parse_integer(true);
  } else {
    return err(peek_invalid_type(expecting));
  }
  if (!n) return err(std::move(n.error()));
  ReaderError e;
  switch (n->kind) {
    case Number::U:
      if (n->u <= max) return n->u;
      e = invalid_value(unexpected_unsigned(n->u), expecting);
      break;
    case Number::I:
      e = invalid_value(unexpected_signed(n->i), expecting);
      break;
    case Number::F:
      e = invalid_type(unexpected_float(n->f), expecting);
      break;
  }
  fix_position(e);
  return err(std::move(e));
}

ReaderResult<bool> TextReader::read_bool() {
  auto peek = parse_whitespace();
  if (!peek) return err(peek_error(Code::EofWhileParsingValue));
  if (*peek == 't') {
    eat_char();
    if (auto ok = parse_ident("rue"); !ok) return err(std::move(ok.error()));
    return true;
  }
  if (*peek == 'f') {
    eat_char();
    if (auto ok = parse_ident("alse"); !ok) return err(std::move(ok.error()));
    return false;
  }
  // Any other token, such as the string "true", becomes an invalid-type error showing what was
  // found.
  return err(peek_invalid_type("a boolean"));
}

ReaderResult<std::size_t> TextReader::read_unit_enum(std::span<const std::string_view> names) {
  // Matches the name exactly against names and returns its position. An unmatched name gives the
  // unknown-variant text listing every name.
  auto identify = [&](std::string name) -> ReaderResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return err(custom(unknown_variant(name, names)));
  };
  auto peek = parse_whitespace();
  if (!peek) return err(peek_error(Code::EofWhileParsingValue));
  // A bare string names the variant directly.
  if (*peek == '"') return read_str("variant identifier", identify);
  // Values other than a string or an object, such as numbers, give ExpectedSomeValue here rather
  // than an invalid-type text.
  if (*peek != '{') return err(peek_error(Code::ExpectedSomeValue));
  // {"name": null}
  if (!enter()) return err(peek_error(Code::RecursionLimitExceeded));
  eat_char();
  auto index = read_str("variant identifier", identify);
  if (!index) return index;
  if (auto ok = parse_object_colon(); !ok) return err(std::move(ok.error()));
  // The member's value must be null ("unit").
  auto value_peek = parse_whitespace();
  if (!value_peek) return err(peek_error(Code::EofWhileParsingValue));
  if (*value_peek == 'n') {
    eat_char();
    if (auto ok = parse_ident("ull"); !ok) return err(std::move(ok.error()));
  } else {
    // Only null is accepted as the member's value. Any other value, {} included, is an invalid
    // type with "unit" expected.
    return err(peek_invalid_type("unit"));
  }
  leave();
  auto close = parse_whitespace();
  if (close == '}') {
    eat_char();
    return index;
  }
  // A second member is refused: any byte other than '}' after the value is reported as
  // ExpectedSomeValue.
  if (close) return err(error(Code::ExpectedSomeValue));
  return err(error(Code::EofWhileParsingObject));
}

ReaderResult<Value> TextReader::read_any(const std::string& path) { return read_any_inner(path); }

ReaderResult<Value> TextReader::read_any_inner(const std::string& path) {
  // Dispatches on the first byte after whitespace. Scalars return directly, and containers recurse
  // through read_any_inner with the depth bounded by enter.
  auto peek = parse_whitespace();
  if (!peek) return err(peek_error(Code::EofWhileParsingValue));
  switch (*peek) {
    case 'n':
      eat_char();
      if (auto ok = parse_ident("ull"); !ok) return err(std::move(ok.error()));
      return Value();
    case 't':
      eat_char();
      if (auto ok = parse_ident("rue"); !ok) return err(std::move(ok.error()));
      return Value(true);
    case 'f':
      eat_char();
      if (auto ok = parse_ident("alse"); !ok) return err(std::move(ok.error()));
      return Value(false);
    case '-': {
      eat_char();
      auto n = parse_integer(false);
      if (!n) return err(std::move(n.error()));
      return n->to_value();
    }
    case '"': {
      eat_char();
      auto s = parse_str();
      if (!s) return err(std::move(s.error()));
      return Value(std::move(*s));
    }
    case '[': {
      // Depth is checked before the bracket is consumed, so the error points at the bracket
      // itself.
      if (!enter()) return err(peek_error(Code::RecursionLimitExceeded));
      eat_char();
      TextSeqAccess seq(*this);
      // The elements are read inside a lambda so that leave and end_seq run on every outcome of
      // the loop, success or error alike.
      ReaderResult<Value> value = [&]() -> ReaderResult<Value> {
        Array out;
        for (std::size_t index = 0;; ++index) {
          auto present = seq.next_present();
          if (!present) {
            // Errors get the path of the element being read, such as items[2], only when path
            // tracking is on. Otherwise no path strings are built.
            if (track_paths_) set_path(present.error(), join_index(path, index));
            return err(std::move(present.error()));
          }
          if (!*present) return Value(std::move(out));
          auto item = read_any_inner(track_paths_ ? join_index(path, index) : std::string());
          if (!item) {
            if (track_paths_) set_path(item.error(), join_index(path, index));
            return item;
          }
          out.push_back(std::move(*item));
        }
      }();
      leave();
      auto tail = end_seq();
      // An element error takes precedence over an error at the closing bracket, although the
      // bracket is still examined.
      if (value && !tail) value = err(std::move(tail.error()));
      // Errors from the elements or from the close get the current position only if they have none
      // yet.
      if (!value) fix_position(value.error());
      return value;
    }
    case '{': {
      if (!enter()) return err(peek_error(Code::RecursionLimitExceeded));
      eat_char();
      TextMapAccess map(*this);
      ReaderResult<Value> value = [&]() -> ReaderResult<Value> {
        Object out;
        std::string key;
        for (;;) {
          auto more = map.next_key(key);
          if (!more) return err(std::move(more.error()));
          if (!*more) return Value(std::move(out));
          const std::string member_path = track_paths_ ? join_path(path, key) : std::string();
          auto item = map.next_value([&](TextReader& r) { return r.read_any_inner(member_path); });
          if (!item) {
            if (track_paths_) set_path(item.error(), member_path);
            return item;
          }
          // Members are appended in document order, and a repeated key is appended again rather
          // than merged.
          out.emplace_back(std::move(key), std::move(*item));
        }
      }();
      leave();
      auto tail = end_map();
      if (value && !tail) value = err(std::move(tail.error()));
      if (!value) fix_position(value.error());
      return value;
    }
    default:
      if (is_digit(*peek)) {
        auto n = parse_integer(true);
        if (!n) return err(std::move(n.error()));
        return n->to_value();
      }
      return err(peek_error(Code::ExpectedSomeValue));
  }
}

// Handles the separator before each key: the first key needs no comma, and each later one needs
// exactly one. Returns false at '}' without consuming it, leaving the brace to end_map. For
// example, {"a":1,} gives TrailingComma at the brace.
ReaderResult<bool> TextMapAccess::next_key(std::string& key) {
  auto peek = de_.parse_whitespace();
  if (peek == '}') return false;
  if (peek == ',' && !first_) {
    de_.eat_char();
    peek = de_.parse_whitespace();
  } else if (peek) {
    if (!first_) return err(de_.peek_error(Code::ExpectedObjectCommaOrEnd));
    first_ = false;
  } else {
    return err(de_.peek_error(Code::EofWhileParsingObject));
  }
  if (peek == '"') {
    de_.eat_char();
    auto text = de_.parse_str();
    if (!text) return err(std::move(text.error()));
    key = std::move(*text);
    return true;
  }
  if (peek == '}') return err(de_.peek_error(Code::TrailingComma));
  if (peek) return err(de_.peek_error(Code::KeyMustBeAString));
  return err(de_.peek_error(Code::EofWhileParsingValue));
}

// Same scheme for arrays: returns true with the next value still unconsumed, and false at ']',
// which is left for end_seq.
ReaderResult<bool> TextSeqAccess::next_present() {
  auto peek = de_.parse_whitespace();
  if (peek == ']') return false;
  if (peek == ',' && !first_) {
    de_.eat_char();
    peek = de_.parse_whitespace();
  } else if (peek) {
    if (!first_) return err(de_.peek_error(Code::ExpectedListCommaOrEnd));
    first_ = false;
  } else {
    return err(de_.peek_error(Code::EofWhileParsingList));
  }
  if (peek == ']') return err(de_.peek_error(Code::TrailingComma));
  if (peek) return true;
  return err(de_.peek_error(Code::EofWhileParsingValue));
}

// ---- Buffered-value reader -----------------------------------------------------------------

ReaderResult<std::uint64_t> ValueReader::read_unsigned(std::uint64_t max,
                                                       std::string_view expecting) {
  // Sorts a parsed Value the same way TextReader::read_unsigned sorts a number: an unsigned value
  // above max and any negative integer are invalid values, and floats and all other types are
  // invalid types.
  switch (v_.type()) {
    case Value::Type::UInt:
      if (v_.as_uint() <= max) return v_.as_uint();
      return err(invalid_value(unexpected_unsigned(v_.as_uint()), expecting));
    case Value::Type::Int:
      return err(invalid_value(unexpected_signed(v_.as_int()), expecting));
    default:
      return err(invalid_type(unexpected_of(v_), expecting));
  }
}

ReaderResult<bool> ValueReader::read_bool() {
  if (v_.is_bool()) return v_.as_bool();
  return err(invalid_type(unexpected_of(v_), "a boolean"));
}

// Accepts a string, or an object with exactly one member whose value is null or {}. An object of
// any other size gives invalid value with "map with a single key" expected.
ReaderResult<std::size_t> ValueReader::read_unit_enum(std::span<const std::string_view> names) {
  auto identify = [&](const std::string& name) -> ReaderResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return err(custom(unknown_variant(name, names)));
  };
  if (v_.is_string()) return identify(v_.as_string());
  if (v_.is_object()) {
    const Object& members = v_.as_object();
    if (members.size() != 1) return err(invalid_value(unexpected_map(), "map with a single key"));
    auto index = identify(members[0].first);
    if (!index) return index;
    const Value& unit = members[0].second;
    if (unit.is_null() || (unit.is_object() && unit.as_object().empty())) return index;
    return err(invalid_type(unexpected_of(unit), "unit"));
  }
  return err(invalid_type(unexpected_of(v_), "string or map"));
}

}  // namespace quenvor::json::detail
