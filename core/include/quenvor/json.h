// JSON: a generic value tree, the strict text reader and the compact/pretty writers.
//
// The reader's acceptance rules and error texts follow the record dialect every program
// shares: errors read "expected `,` or `}` at line 3 column 7", "invalid type: null, expected
// a string at line 1 column 12" and the like. Most JSON libraries word their errors otherwise
// and silently keep one of two duplicated keys, hence this small reader of our own.
//
// Thread safety: Value is a plain value type (no sharing between copies); the functions are
// pure.
//
// Errors: the readers give a ReadError (category and whole text); parse gives the same text
// as an Error. The writers cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quenvor/error.h"

namespace quenvor::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Objects keep their members in document order, repeated keys included.
using Object = std::vector<Member>;

class Value {
 public:
  enum class Type { Null, Bool, UInt, Int, Float, String, Array, Object };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Non-negative integers are held as UInt, negative ones as Int (as the reader does).
  Value(std::uint64_t n) : v_(n) {}
  Value(std::uint32_t n) : v_(std::uint64_t{n}) {}
  Value(std::int64_t n) {
    if (n >= 0)
      v_ = std::uint64_t(n);
    else
      v_ = n;
  }
  Value(int n) : Value(std::int64_t{n}) {}
  Value(double x) : v_(x) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(json::Array a) : v_(std::move(a)) {}
  Value(json::Object o) : v_(std::move(o)) {}

  static Value array() { return Value(json::Array{}); }
  static Value object() { return Value(json::Object{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const {
    return type() == Type::UInt || type() == Type::Int || type() == Type::Float;
  }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors; calling one for another type is a programming error (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const json::Array& as_array() const { return std::get<json::Array>(v_); }
  json::Array& as_array() { return std::get<json::Array>(v_); }
  const json::Object& as_object() const { return std::get<json::Object>(v_); }
  json::Object& as_object() { return std::get<json::Object>(v_); }

  // The last member with this key, or nullptr (also for a value that is not an object).
  const Value* find(std::string_view key) const;
  // Appends a member (objects) or an element (arrays).
  Value& add(std::string key, Value value);
  Value& push(Value value);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, json::Array,
               json::Object>
      v_{nullptr};
};

// What kind of fault a reader met: malformed text, text that ended too early, or well-formed
// JSON that does not fit the expected record. (An HTTP body answers 400 for the first two and
// 422 for the third.)
enum class Category { Syntax, Eof, Data };

struct ReadError {
  Category category = Category::Data;
  std::string message;  // the whole text, position suffix and path prefix included
  Error to_error() const { return Error(message); }
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// Arrays and objects nested deeper than this are refused ("recursion limit exceeded").
inline constexpr int kMaxDepth = 127;

// Reads one JSON value from the whole text (bytes; strings must be valid UTF-8), then allows
// only whitespace to the end. Objects keep order and repeated keys.
ReadResult<Value> read_value(std::string_view text);
Result<Value> parse(std::string_view text);

struct WriteOptions {
  // Writes every object's keys in ascending byte order, at every depth; of a repeated key
  // only the last value is written.
  bool sort_keys = false;
};

// No whitespace at all.
std::string write_compact(const Value& value, WriteOptions options = {});
// Two-space indent, one member or element per line, "key": value, "{}"/"[]" when empty,
// no line feed after the last bracket.
std::string write_pretty(const Value& value, WriteOptions options = {});

// Appends s as a JSON string: quote and backslash escaped, \b \t \n \f \r, other control
// characters as \u00xx, everything else (including "/" and non-ASCII) as UTF-8 bytes.
// Byte sequences that are not UTF-8 are written as U+FFFD.
void append_quoted(std::string& out, std::string_view s);

// Numbers as the writers print them: integers in decimal, floating point in the shortest
// form that reads back exactly ("1.0", "0.001", "1e300"); non-finite values as null.
std::string format_float(double x);

}  // namespace quenvor::json
