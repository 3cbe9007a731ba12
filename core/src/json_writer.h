// The two writers behind every record writer: text (compact or pretty) and a value tree.
// Both take the same calls, so a record declared once writes through either.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor/json.h"

namespace quenvor::json::detail {

class TextWriter {
 public:
  explicit TextWriter(bool pretty) : pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Before each member's value.
  void key(std::string_view name) {
    separate();
    append_quoted(out_, name);
    out_ += pretty_ ? ": " : ":";
  }
  // Before each array element.
  void element() { separate(); }

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void unsigned_int(std::uint64_t n) { out_ += std::to_string(n); }
  void signed_int(std::int64_t n) { out_ += std::to_string(n); }
  void floating(double x) { out_ += format_float(x); }
  void string(std::string_view s) { append_quoted(out_, s); }

  std::string take() { return std::move(out_); }

 private:
  void open(char bracket) {
    out_ += bracket;
    counts_.push_back(0);
  }
  void close(char bracket) {
    const bool any = counts_.back() > 0;
    counts_.pop_back();
    if (pretty_ && any) newline();
    out_ += bracket;
  }
  void separate() {
    if (counts_.back()++ > 0) out_ += ',';
    if (pretty_) newline();
  }
  void newline() {
    out_ += '\n';
    out_.append(2 * counts_.size(), ' ');
  }

  bool pretty_;
  std::string out_;
  std::vector<std::size_t> counts_;  // members or elements written, per open bracket
};

class ValueBuilder {
 public:
  void begin_object() { start(Value::object()); }
  void end_object() { finish(); }
  void begin_array() { start(Value::array()); }
  void end_array() { finish(); }
  void key(std::string_view name) { key_ = std::string(name); }
  void element() {}

  void null() { put(Value()); }
  void boolean(bool b) { put(Value(b)); }
  void unsigned_int(std::uint64_t n) { put(Value(n)); }
  void signed_int(std::int64_t n) { put(Value(n)); }
  void floating(double x) { put(Value(x)); }
  void string(std::string_view s) { put(Value(s)); }

  Value take() { return std::move(root_); }

 private:
  struct Open {
    Value value;
    std::string key;  // the key it goes under in its parent object
  };
  void start(Value v) { stack_.push_back(Open{std::move(v), std::move(key_)}); }
  void finish() {
    Open done = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(done.key);
    put(std::move(done.value));
  }
  void put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().value.is_object()) {
      stack_.back().value.add(std::move(key_), std::move(v));
    } else {
      stack_.back().value.push(std::move(v));
    }
  }

  std::vector<Open> stack_;
  std::string key_;
  Value root_;
};

}  // namespace quenvor::json::detail
