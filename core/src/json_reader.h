// The two JSON readers behind every record reader.
//
// TextReader reads straight from the text and reports where it stopped; ValueReader reads
// from a value tree that was parsed before (the payload of an action). Both offer the same
// small set of operations (an unsigned integer of some width, a boolean, a string handed to
// a checking function, an optional value, a list, a data-less enumeration, a record), so a
// record declared once reads through either of them.
//
// The order in which the text reader checks things, and the index it stands on when it
// reports a fault, are deliberate: the error texts and their " at line L column C" suffixes
// are part of the record dialect that the other programs see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quenvor/json.h"

namespace quenvor::json::detail {

// ---- Errors --------------------------------------------------------------------------------

struct ReaderError {
  Category category = Category::Data;
  std::string message;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;
  // Where in an action body the fault was met ("request", "[1]"); set once, innermost wins.
  bool path_set = false;
  std::string path;

  std::string text() const;
  ReadError to_read_error() const { return ReadError{category, text()}; }
};

// What the readers return: a value, or the fault with its position.
template <class T>
using ReaderResult = std::expected<T, ReaderError>;
using ReaderStatus = ReaderResult<void>;

inline std::unexpected<ReaderError> err(ReaderError e) { return std::unexpected(std::move(e)); }

// A data fault worded by a reader (no position until the text reader fixes one).
ReaderError custom(std::string message);

// The "found" half of type and value errors.
struct Unexpected {
  std::string text;
};
Unexpected unexpected_null();
Unexpected unexpected_bool(bool b);
Unexpected unexpected_unsigned(std::uint64_t n);
Unexpected unexpected_signed(std::int64_t n);
Unexpected unexpected_float(double x);
Unexpected unexpected_str(std::string_view s);
Unexpected unexpected_seq();
Unexpected unexpected_map();
Unexpected unexpected_of(const Value& v);

ReaderError invalid_type(const Unexpected& found, std::string_view expecting);
ReaderError invalid_value(const Unexpected& found, std::string_view expecting);
ReaderError invalid_length(std::size_t n, std::string_view expecting);
ReaderError missing_field(std::string_view key);
ReaderError duplicate_field(std::string_view key);
// "1 element in sequence", "2 elements in sequence"
std::string in_sequence(std::size_t n);

enum class Code {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// A number as the text reader meets it: non-negative integers that fit 64 bits, negative
// ones that fit 64 bits signed, everything else as floating point.
struct Number {
  enum Kind { U, I, F } kind = U;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  Unexpected unexpected() const;
  Value to_value() const;
};

// ---- Text reader ---------------------------------------------------------------------------

class TextReader {
 public:
  explicit TextReader(std::string_view text, bool track_paths = false)
      : s_(text), track_paths_(track_paths) {}

  // Kinds. Each reads one value (after optional whitespace) or fails.
  ReaderResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expecting);
  ReaderResult<bool> read_bool();
  // visit(std::string) -> ReaderResult<T>: checks the text and turns it into the value.
  template <class F>
  auto read_str(std::string_view expecting, F&& visit) -> decltype(visit(std::string()));
  template <class F>
  auto read_option(F&& inner)
      -> ReaderResult<std::optional<typename std::invoke_result_t<F, TextReader&>::value_type>>;
  template <class F>
  auto read_seq(F&& element)
      -> ReaderResult<std::vector<typename std::invoke_result_t<F, TextReader&>::value_type>>;
  // The index of the variant named by a string or by a one-key object with a null value.
  ReaderResult<std::size_t> read_unit_enum(std::span<const std::string_view> names);
  // visit_map(TextMapAccess&) and visit_seq(TextSeqAccess&) -> ReaderResult<Rec>.
  template <class Rec, class MapVisit, class SeqVisit>
  ReaderResult<Rec> read_struct(std::string_view expecting, MapVisit&& visit_map,
                                SeqVisit&& visit_seq);
  // Any value as a tree (objects keep order and repeated keys), depth-limited.
  ReaderResult<Value> read_any(const std::string& path = {});
  // Any value that would read, dropped (not depth-limited).
  ReaderStatus ignore_value();

  // Only whitespace may follow.
  ReaderStatus end();

  // Building blocks, shared with the action reader.
  std::optional<unsigned char> parse_whitespace();
  std::optional<unsigned char> peek() const {
    if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
    return std::nullopt;
  }
  unsigned char peek_or_null() const { return peek().value_or(0); }
  void eat_char() { ++i_; }
  std::optional<unsigned char> next_char() {
    auto c = peek();
    if (c) ++i_;
    return c;
  }
  ReaderError error(Code code) const;
  ReaderError peek_error(Code code) const;
  void fix_position(ReaderError& e) const;
  ReaderError peek_invalid_type(std::string_view expecting);
  ReaderStatus parse_ident(std::string_view rest);
  ReaderResult<Number> parse_integer(bool positive);
  // After the opening quote; the text must be valid UTF-8.
  ReaderResult<std::string> parse_str();
  ReaderStatus parse_object_colon();
  ReaderStatus end_seq();
  ReaderStatus end_map();
  // Depth bookkeeping around an array or object: false when one more level is too many.
  bool enter() { return --remaining_depth_ != 0; }
  void leave() { ++remaining_depth_; }
  bool track_paths() const { return track_paths_; }

 private:
  std::pair<std::size_t, std::size_t> position_of_index(std::size_t i) const;
  ReaderStatus parse_escape(std::string& out);
  ReaderResult<std::uint16_t> decode_hex_escape();
  ReaderResult<Number> parse_number_tail(bool positive, std::size_t start,
                                         std::uint64_t significand, bool overflowed);
  ReaderResult<Value> read_any_inner(const std::string& path);

  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  bool track_paths_ = false;
};

std::string join_path(const std::string& parent, std::string_view key);
std::string join_index(const std::string& parent, std::size_t index);
inline void set_path(ReaderError& e, std::string path) {
  if (!e.path_set) {
    e.path = std::move(path);
    e.path_set = true;
  }
}

class TextMapAccess {
 public:
  explicit TextMapAccess(TextReader& de) : de_(de) {}
  // Reads the next key into `key` and answers true, or false at the closing brace (which
  // stays unread).
  ReaderResult<bool> next_key(std::string& key);
  template <class F>
  auto next_value(F&& read) -> std::invoke_result_t<F, TextReader&> {
    if (auto ok = de_.parse_object_colon(); !ok) return err(std::move(ok.error()));
    return read(de_);
  }
  ReaderStatus skip_value() {
    if (auto ok = de_.parse_object_colon(); !ok) return ok;
    return de_.ignore_value();
  }

 private:
  TextReader& de_;
  bool first_ = true;
};

class TextSeqAccess {
 public:
  explicit TextSeqAccess(TextReader& de) : de_(de) {}
  // True when another element follows (the reader then stands on it); false at "]".
  ReaderResult<bool> next_present();
  TextReader& reader() { return de_; }

 private:
  TextReader& de_;
  bool first_ = true;
};

template <class F>
auto TextReader::read_str(std::string_view expecting, F&& visit) -> decltype(visit(std::string())) {
  auto peek = parse_whitespace();
  if (!peek) return err(peek_error(Code::EofWhileParsingValue));
  decltype(visit(std::string())) value = err(ReaderError{});
  if (*peek == '"') {
    eat_char();
    auto s = parse_str();
    if (!s) return err(std::move(s.error()));
    value = visit(std::move(*s));
  } else {
    value = err(peek_invalid_type(expecting));
  }
  if (!value) fix_position(value.error());
  return value;
}

template <class F>
auto TextReader::read_option(F&& inner)
    -> ReaderResult<std::optional<typename std::invoke_result_t<F, TextReader&>::value_type>> {
  using T = typename std::invoke_result_t<F, TextReader&>::value_type;
  if (parse_whitespace() == 'n') {
    eat_char();
    if (auto ok = parse_ident("ull"); !ok) return err(std::move(ok.error()));
    return std::optional<T>();
  }
  auto value = inner(*this);
  if (!value) return err(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

template <class F>
auto TextReader::read_seq(F&& element)
    -> ReaderResult<std::vector<typename std::invoke_result_t<F, TextReader&>::value_type>> {
  using T = typename std::invoke_result_t<F, TextReader&>::value_type;
  using Out = ReaderResult<std::vector<T>>;
  auto peek = parse_whitespace();
  if (!peek) return err(peek_error(Code::EofWhileParsingValue));
  Out value = err(ReaderError{});
  if (*peek == '[') {
    if (!enter()) return err(peek_error(Code::RecursionLimitExceeded));
    eat_char();
    TextSeqAccess seq(*this);
    value = [&]() -> Out {
      std::vector<T> out;
      for (;;) {
        auto present = seq.next_present();
        if (!present) return err(std::move(present.error()));
        if (!*present) return out;
        auto item = element(*this);
        if (!item) return err(std::move(item.error()));
        out.push_back(std::move(*item));
      }
    }();
    leave();
    auto tail = end_seq();
    if (value && !tail) value = err(std::move(tail.error()));
  } else {
    value = err(peek_invalid_type("a sequence"));
  }
  if (!value) fix_position(value.error());
  return value;
}

template <class Rec, class MapVisit, class SeqVisit>
ReaderResult<Rec> TextReader::read_struct(std::string_view expecting, MapVisit&& visit_map,
                                          SeqVisit&& visit_seq) {
  auto peek = parse_whitespace();
  if (!peek) return err(peek_error(Code::EofWhileParsingValue));
  ReaderResult<Rec> value = err(ReaderError{});
  if (*peek == '[') {
    if (!enter()) return err(peek_error(Code::RecursionLimitExceeded));
    eat_char();
    TextSeqAccess seq(*this);
    value = visit_seq(seq);
    leave();
    // The closing bracket is looked for even after a fault: the fault's position is then
    // taken behind it.
    auto tail = end_seq();
    if (value && !tail) value = err(std::move(tail.error()));
  } else if (*peek == '{') {
    if (!enter()) return err(peek_error(Code::RecursionLimitExceeded));
    eat_char();
    TextMapAccess map(*this);
    value = visit_map(map);
    leave();
    auto tail = end_map();
    if (value && !tail) value = err(std::move(tail.error()));
  } else {
    value = err(peek_invalid_type(expecting));
  }
  if (!value) fix_position(value.error());
  return value;
}

// ---- Buffered-value reader -----------------------------------------------------------------

class ValueReader {
 public:
  explicit ValueReader(const Value& v) : v_(v) {}

  ReaderResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expecting);
  ReaderResult<bool> read_bool();
  template <class F>
  auto read_str(std::string_view expecting, F&& visit) -> decltype(visit(std::string())) {
    if (!v_.is_string()) return err(invalid_type(unexpected_of(v_), expecting));
    return visit(v_.as_string());
  }
  template <class F>
  auto read_option(F&& inner)
      -> ReaderResult<std::optional<typename std::invoke_result_t<F, ValueReader&>::value_type>> {
    using T = typename std::invoke_result_t<F, ValueReader&>::value_type;
    if (v_.is_null()) return std::optional<T>();
    auto value = inner(*this);
    if (!value) return err(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }
  template <class F>
  auto read_seq(F&& element)
      -> ReaderResult<std::vector<typename std::invoke_result_t<F, ValueReader&>::value_type>> {
    using T = typename std::invoke_result_t<F, ValueReader&>::value_type;
    if (!v_.is_array()) return err(invalid_type(unexpected_of(v_), "a sequence"));
    std::vector<T> out;
    out.reserve(v_.as_array().size());
    for (const Value& e : v_.as_array()) {
      ValueReader r(e);
      auto item = element(r);
      if (!item) return err(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
  ReaderResult<std::size_t> read_unit_enum(std::span<const std::string_view> names);
  template <class Rec, class MapVisit, class SeqVisit>
  ReaderResult<Rec> read_struct(std::string_view expecting, MapVisit&& visit_map,
                                SeqVisit&& visit_seq);

 private:
  const Value& v_;
};

class ValueMapAccess {
 public:
  explicit ValueMapAccess(const Object& members) : members_(members) {}
  ReaderResult<bool> next_key(std::string& key) {
    if (i_ >= members_.size()) return false;
    key = members_[i_].first;
    return true;
  }
  template <class F>
  auto next_value(F&& read) -> std::invoke_result_t<F, ValueReader&> {
    ValueReader r(members_[i_++].second);
    return read(r);
  }
  ReaderStatus skip_value() {
    ++i_;
    return {};
  }

 private:
  const Object& members_;
  std::size_t i_ = 0;
};

class ValueSeqAccess {
 public:
  explicit ValueSeqAccess(const Array& elements) : elements_(elements) {}
  ReaderResult<bool> next_present() { return i_ < elements_.size(); }
  ValueReader reader() { return ValueReader(elements_[i_++]); }
  // Elements left over once the visitor is done: "invalid length {n}, expected {m}
  // elements in sequence".
  ReaderStatus end() const {
    if (i_ < elements_.size()) return err(invalid_length(elements_.size(), in_sequence(i_)));
    return {};
  }

 private:
  const Array& elements_;
  std::size_t i_ = 0;
};

template <class Rec, class MapVisit, class SeqVisit>
ReaderResult<Rec> ValueReader::read_struct(std::string_view expecting, MapVisit&& visit_map,
                                           SeqVisit&& visit_seq) {
  if (v_.is_array()) {
    ValueSeqAccess seq(v_.as_array());
    auto value = visit_seq(seq);
    if (!value) return value;
    if (auto ok = seq.end(); !ok) return err(std::move(ok.error()));
    return value;
  }
  if (v_.is_object()) {
    ValueMapAccess map(v_.as_object());
    return visit_map(map);
  }
  return err(invalid_type(unexpected_of(v_), expecting));
}

}  // namespace quenvor::json::detail
