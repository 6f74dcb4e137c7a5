// UTC date-times of the history and whitelist: RFC 3339 text in the store and on the wire.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tidora {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();

// 2026-01-31T09:05:00.123456+00:00: the fraction in the shortest of 0, 3, 6 or 9 digits that
// is exact.
std::string format_rfc3339_stored(UtcTime time);
// The same with "Z" in place of the offset, as the page receives it.
std::string format_rfc3339_utc(UtcTime time);
// "%Y-%m-%d %H:%M:%S" in UTC, no fraction (the command line's history).
std::string format_utc_seconds(UtcTime time);

// An RFC 3339 date-time ("Z" or a numeric offset) converted to UTC; none when it does not parse
// or lies outside the representable range.
std::optional<UtcTime> parse_rfc3339(std::string_view text);
// Stored text that does not parse reads as the current time.
UtcTime parse_rfc3339_or_now(std::string_view text);

}  // namespace tidora
