/*
 * Turns a Value tree into JSON text and back. write_value walks the tree recursively and drives a
 * TextWriter, either compact or pretty, optionally with sorted keys. append_quoted and
 * format_float give strings and floats their exact text. read_value reads one value through
 * TextReader and then requires that only whitespace remains.
 */
#include "json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json_reader.h"
#include "quenvor/utf8_text.h"

namespace quenvor::json {

namespace {

// Each array element is announced with element() and each object member with key() before its
// value is written.
void write_value(detail::TextWriter& w, const Value& v, const WriteOptions& options) {
  switch (v.type()) {
    case Value::Type::Null:
      w.null();
      break;
    case Value::Type::Bool:
      w.boolean(v.as_bool());
      break;
    case Value::Type::UInt:
      w.unsigned_int(v.as_uint());
      break;
    case Value::Type::Int:
      w.signed_int(v.as_int());
      break;
    case Value::Type::Float:
      w.floating(v.as_float());
      break;
    case Value::Type::String:
      w.string(v.as_string());
      break;
    case Value::Type::Array:
      w.begin_array();
      for (const Value& e : v.as_array()) {
        w.element();
        write_value(w, e, options);
      }
      w.end_array();
      break;
    case Value::Type::Object: {
      w.begin_object();
      if (options.sort_keys) {
        // Ascending byte order; of a repeated key the last value wins.
        std::vector<const Member*> members;
        for (const Member& m : v.as_object()) members.push_back(&m);
        // stable_sort keeps equal keys in insertion order, so the last of a run is the one added
        // last; e.g. b,a,b sorts to a,b,b and only the second b is written.
        std::stable_sort(members.begin(), members.end(),
                         [](const Member* a, const Member* b) { return a->first < b->first; });
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
          w.key(members[i]->first);
          write_value(w, members[i]->second, options);
        }
      } else {
        for (const Member& m : v.as_object()) {
          w.key(m.first);
          write_value(w, m.second, options);
        }
      }
      w.end_object();
      break;
    }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\r':
        escape = "\\r";
        break;
      default:
        break;
    }
    if (escape || c < 0x20) {
      out.append(s.substr(run, i - run));
      if (escape) {
        out += escape;
      } else {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      }
      run = ++i;
      continue;
    }
    // ASCII bytes stay in the pending run and are copied in bulk later.
    if (c < 0x80) {
      ++i;
      continue;
    }
    // A valid multi-byte sequence is skipped whole and stays in the run; on failure only the
    // single bad byte is replaced and the next byte is checked afresh.
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) {
      // Not UTF-8: text fields never hold such bytes on purpose; write the replacement
      // character so the output stays valid JSON that reads back.
      out.append(s.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      run = ++i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(run));
  out += '"';
}

// Shortest digits that read back exactly, laid out as: 1000.0 for whole numbers up to 16
// digits, 12.34, 0.001234 down to 1e-5, and d.ddde±x beyond.
std::string format_float(double x) {
  // NaN and infinities have no JSON number form, so they are written as null.
  if (!std::isfinite(x)) return "null";
  std::string out;
  // signbit also catches negative zero, so -0.0 is written as -0.0.
  if (std::signbit(x)) {
    out += '-';
    x = -x;
  }
  if (x == 0) return out + "0.0";
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back exactly; e.g.
  // 1234.5 gives 1.2345e+03, so digits is 12345, kk 4, k -1, and the second branch writes 1234.5.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point
  const int k = kk - length;
  // E.g. 1000: digits 1, kk 4, k 3, so three zeros are padded, giving 1000.0.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string write_compact(const Value& value, WriteOptions options) {
  detail::TextWriter w(false);
  write_value(w, value, options);
  return w.take();
}

std::string write_pretty(const Value& value, WriteOptions options) {
  detail::TextWriter w(true);
  write_value(w, value, options);
  return w.take();
}

ReadResult<Value> read_value(std::string_view text) {
  detail::TextReader reader(text);
  auto value = reader.read_any();
  if (!value) return std::unexpected(value.error().to_read_error());
  // Anything but whitespace after the value is a fault, so "1 2" fails.
  if (auto ok = reader.end(); !ok) return std::unexpected(ok.error().to_read_error());
  return std::move(*value);
}

Result<Value> parse(std::string_view text) {
  auto value = read_value(text);
  // Reads exactly as read_value; only the error is converted to another type.
  if (!value) return std::unexpected(value.error().to_error());
  return std::move(*value);
}

}  // namespace quenvor::json
