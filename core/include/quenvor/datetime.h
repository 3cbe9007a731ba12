// UTC instants with nanoseconds and their RFC 3339 text form.
//
// Thread safety: DateTime is a value type; const use from several threads is safe.
//
// Errors: parse_rfc3339 gives the reason texts named below; nothing else fails.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "quenvor/error.h"

namespace quenvor {

// An instant in UTC: whole seconds since the Unix epoch plus nanoseconds. The nanosecond
// part is normally below one second; a leap second read from text (second 60) is held as
// second 59 with a nanosecond part of one second or more, and written back as second 60.
class DateTime {
 public:
  using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

  // The Unix epoch.
  constexpr DateTime() = default;

  static DateTime now();
  // seconds since the epoch (negative before it) and nanoseconds; nanos below 2e9.
  static DateTime from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  static DateTime from_sys(SysTime time);

  // RFC 3339 with the reader's relaxations: "T", "t" or one space between date and time;
  // a fraction of one or more digits (digits past nanoseconds ignored); the zone "Z", "z",
  // "UTC" in any case or a numeric offset "+hh:mm"/"-hh:mm", converted to UTC; trailing
  // whitespace only. Errors carry the reason text alone ("input contains invalid
  // characters", "premature end of input", "trailing input", "input is out of range",
  // "no possible date and time matching input").
  static Result<DateTime> parse_rfc3339(std::string_view text);

  // YYYY-MM-DDTHH:MM:SS, then ".mmm", ".uuuuuu" or ".nnnnnnnnn" when the sub-second part is
  // not zero (the shortest of the three that is exact), then "Z".
  std::string to_rfc3339() const;

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t nanos() const { return nanos_; }
  // As a system-clock time point (a leap second runs into the next second).
  SysTime to_sys() const;

  // Moves by a signed duration (nanosecond resolution); the result is normalised.
  DateTime operator+(std::chrono::nanoseconds d) const;
  DateTime operator-(std::chrono::nanoseconds d) const { return *this + (-d); }
  // Signed difference a - b.
  friend std::chrono::nanoseconds operator-(const DateTime& a, const DateTime& b) {
    return a.to_sys() - b.to_sys();
  }

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  constexpr DateTime(std::int64_t seconds, std::uint32_t nanos)
      : seconds_(seconds), nanos_(nanos) {}
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace quenvor
