/*
 * Converts between nanosecond UTC time points and RFC 3339 text. Formatting splits a time point
 * into a civil date with floor<days> and a time of day with hh_mm_ss, then appends the shortest
 * exact fraction and a fixed suffix. parse_rfc3339 scans the text with read_digits and expect,
 * which advance a shared position as they match. It then checks the calendar, folds any offset
 * into UTC and refuses results outside the nanosecond range.
 */
#include "core/timestamp.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace tidora {
namespace {

using namespace std::chrono;

std::string format_with_offset(UtcTime time, std::string_view offset) {
  // floor rather than a cast puts times before the epoch on the previous day, so the time of day
  // stays non-negative.
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{time - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  const auto nanos = static_cast<std::uint64_t>(tod.subseconds().count());
  // Uses the shortest exact width: 500000000 ns prints .500, and 123456000 ns prints .123456.
  if (nanos == 0) {
    // whole seconds carry no fraction
  } else if (nanos % 1000000 == 0) {
    out += fmt::format(".{:03}", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    out += fmt::format(".{:06}", nanos / 1000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += offset;
  return out;
}

// Reads exactly `width` ASCII digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, int width, int& value) {
  if (pos + static_cast<std::size_t>(width) > text.size()) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    const char c = text[pos++];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_rfc3339_stored(UtcTime time) { return format_with_offset(time, "+00:00"); }

std::string format_rfc3339_utc(UtcTime time) { return format_with_offset(time, "Z"); }

std::string format_utc_seconds(UtcTime time) {
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{time - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int y, mo, d, h, mi, s;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d)) {
    return std::nullopt;
  }
  // The separator between date and time may be T or t.
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, s)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits beyond nanoseconds are dropped.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Pads the fraction to nine digits: .5 reads 5 with one digit, then eight multiplications by
    // ten give 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // An offset of +05:30 gives 330 minutes, which is subtracted below to reach UTC.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects impossible dates such as the 31st of a 30-day month; a seconds value of 60 is
  // refused.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const std::int64_t seconds = sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600LL +
                               mi * 60LL + s - offset_minutes * 60LL;
  // Nanosecond time points cover about 1677 to 2262.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  // Keeps seconds * 1000000000 plus at most 999999999 nanoseconds inside int64.
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return UtcTime{nanoseconds{seconds * 1000000000 + nanos}};
}

UtcTime parse_rfc3339_or_now(std::string_view text) {
  // The argument to value_or is evaluated before the call, so the clock is read even when parsing
  // succeeds.
  return parse_rfc3339(text).value_or(utc_now());
}

}  // namespace tidora
