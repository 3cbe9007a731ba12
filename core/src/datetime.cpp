/*
 * Converts between DateTime, held as whole Unix seconds plus nanoseconds, system clock time points
 * and RFC 3339 text. Dates map to day counts through a proleptic Gregorian calendar in 400-year
 * eras, so any year converts. A leap second is held as nanoseconds of one billion or more in the
 * preceding second: parse_rfc3339 creates that form from a :60 second, and to_rfc3339 prints it
 * back as :60.
 */
#include "quenvor/datetime.h"

#include <cctype>

namespace quenvor {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, so February's leap day falls at its end. With 400-year
  // eras of 146097 days, 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01: y
  // = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  // Inverse of days_from_civil. mp counts months from March, so January and February belong to the
  // next civil year, hence the added one.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return days[m - 1];
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Rounds toward negative infinity: floor_div(-1, 1000000000) is -1, where plain division gives
  // 0.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

void append_padded(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  // Values longer than the width are written whole, so year 12345 at width 4 prints as 12345.
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// A small cursor over the text with the reader's reason texts.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip(std::size_t n = 1) { i_ += n; }
  std::string_view rest() const { return s_.substr(i_); }

  // Exactly `width` digits.
  Result<int> digits(int width) {
    int v = 0;
    for (int k = 0; k < width; ++k) {
      if (at_end()) return fail("premature end of input");
      char c = peek();
      if (c < '0' || c > '9') return fail("input contains invalid characters");
      v = v * 10 + (c - '0');
      skip();
    }
    return v;
  }

  Status literal(char c) {
    if (at_end()) return fail("premature end of input");
    if (peek() != c) return fail("input contains invalid characters");
    skip();
    return {};
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Declares var_r and var, and returns early from the enclosing function on error; that function's
// return type must accept std::unexpected.
#define QV_TRY(var, expr)                                \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

#define QV_CHECK(expr)                               \
  do {                                               \
    auto qv_s = (expr);                              \
    if (!qv_s) return std::unexpected(qv_s.error()); \
  } while (0)

}  // namespace

DateTime DateTime::now() {
  return from_sys(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

DateTime DateTime::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  // Nanoseconds from one to two billion are kept as they are, since that is the leap-second form.
  // Only larger values are carried into the seconds.
  if (nanos >= 2 * kNanosPerSecond) {
    seconds += nanos / kNanosPerSecond;
    nanos %= kNanosPerSecond;
  }
  return DateTime(seconds, nanos);
}

DateTime DateTime::from_sys(SysTime time) {
  // Floor division keeps nanos within 0..999999999 before the epoch too: -1 ns becomes second -1
  // with 999999999 nanos.
  const std::int64_t ns = time.time_since_epoch().count();
  const std::int64_t secs = floor_div(ns, kNanosPerSecond);
  return DateTime(secs, static_cast<std::uint32_t>(ns - secs * kNanosPerSecond));
}

DateTime::SysTime DateTime::to_sys() const {
  return SysTime(std::chrono::nanoseconds(seconds_ * kNanosPerSecond + nanos_));
}

// Goes through the time point, so a leap-second value is carried into the next second.
DateTime DateTime::operator+(std::chrono::nanoseconds d) const { return from_sys(to_sys() + d); }

Result<DateTime> DateTime::parse_rfc3339(std::string_view text) {
  Scanner in(text);
  QV_TRY(year, in.digits(4));
  QV_CHECK(in.literal('-'));
  QV_TRY(month, in.digits(2));
  if (month < 1 || month > 12) return fail("input is out of range");
  QV_CHECK(in.literal('-'));
  QV_TRY(day, in.digits(2));
  // Only 1..31 is checked here. The day is checked against its month after the whole text is read,
  // so trailing text is reported before an impossible date.
  if (day < 1 || day > 31) return fail("input is out of range");
  if (in.at_end()) return fail("premature end of input");
  if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ')
    return fail("input contains invalid characters");
  in.skip();
  QV_TRY(hour, in.digits(2));
  if (hour > 23) return fail("input is out of range");
  QV_CHECK(in.literal(':'));
  QV_TRY(minute, in.digits(2));
  if (minute > 59) return fail("input is out of range");
  QV_CHECK(in.literal(':'));
  QV_TRY(second, in.digits(2));
  if (second > 60) return fail("input is out of range");
  std::int64_t nanos = 0;
  if (!in.at_end() && in.peek() == '.') {
    in.skip();
    if (in.at_end()) return fail("premature end of input");
    if (!std::isdigit(static_cast<unsigned char>(in.peek())))
      return fail("input contains invalid characters");
    int count = 0;
    // Digits past the ninth are read but dropped, truncating the fraction to nanoseconds.
    while (!in.at_end() && std::isdigit(static_cast<unsigned char>(in.peek()))) {
      if (count < 9) {
        nanos = nanos * 10 + (in.peek() - '0');
        ++count;
      }
      in.skip();
    }
    // Scales the fraction to nanoseconds: ".5" reads 5 from one digit and is multiplied by ten
    // eight times, giving 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (in.at_end()) return fail("premature end of input");
  const char z = in.peek();
  if (z == 'Z' || z == 'z') {
    in.skip();
  } else if (in.rest().size() >= 3 &&
             std::toupper(static_cast<unsigned char>(in.rest()[0])) == 'U' &&
             std::toupper(static_cast<unsigned char>(in.rest()[1])) == 'T' &&
             std::toupper(static_cast<unsigned char>(in.rest()[2])) == 'C') {
    in.skip(3);
  } else if (z == '+' || z == '-') {
    in.skip();
    QV_TRY(oh, in.digits(2));
    QV_CHECK(in.literal(':'));
    QV_TRY(om, in.digits(2));
    if (oh > 23 || om > 59) return fail("input is out of range");
    // The offset is subtracted below to reach UTC: "+02:00" gives 7200, so 12:00+02:00 becomes
    // 10:00Z.
    offset_seconds = (z == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else {
    return fail("input contains invalid characters");
  }
  for (char c : in.rest()) {
    if (!std::isspace(static_cast<unsigned char>(c))) return fail("trailing input");
  }
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    return fail("no possible date and time matching input");
  }
  // A :60 second is stored as :59 with one extra second of nanoseconds, so "23:59:60.5Z" keeps
  // 23:59:59 with 1500000000 nanos.
  if (second == 60) {
    second = 59;
    nanos += kNanosPerSecond;
  }
  const std::int64_t secs =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset_seconds;
  return DateTime(secs, static_cast<std::uint32_t>(nanos));
}

std::string DateTime::to_rfc3339() const {
  std::int64_t secs = seconds_;
  std::int64_t nanos = nanos_;
  bool leap = false;
  // Nanos of a billion or more mark a leap second: the time prints as :60, and the fraction is the
  // remainder.
  if (nanos >= kNanosPerSecond) {
    leap = true;
    nanos -= kNanosPerSecond;
  }
  const std::int64_t days = floor_div(secs, 86400);
  std::int64_t sod = secs - days * 86400;
  const Civil date = civil_from_days(days);
  std::string out;
  out.reserve(32);
  // Years outside 0..9999 carry an explicit sign, so year -1 prints as -0001.
  if (date.year >= 0 && date.year <= 9999) {
    append_padded(out, date.year, 4);
  } else {
    out += date.year < 0 ? '-' : '+';
    append_padded(out, date.year < 0 ? -date.year : date.year, 4);
  }
  out += '-';
  append_padded(out, date.month, 2);
  out += '-';
  append_padded(out, date.day, 2);
  out += 'T';
  append_padded(out, sod / 3600, 2);
  out += ':';
  append_padded(out, sod / 60 % 60, 2);
  out += ':';
  append_padded(out, sod % 60 + (leap ? 1 : 0), 2);
  if (nanos != 0) {
    out += '.';
    // The fraction uses the shortest exact form of 3, 6 or 9 digits: 500000000 prints as .500,
    // 123000 as .000123, and 1500 as .000001500.
    if (nanos % 1'000'000 == 0) {
      append_padded(out, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      append_padded(out, nanos / 1'000, 6);
    } else {
      append_padded(out, nanos, 9);
    }
  }
  // Output is always in UTC with Z; any offset given when parsing is not kept.
  out += 'Z';
  return out;
}

}  // namespace quenvor
