// Wall-clock milliseconds and saturating arithmetic on them.
#pragma once

#include <cstdint>
#include <limits>

namespace tidora {

// Milliseconds since the Unix epoch (CLOCK_REALTIME): 0 before the epoch, the largest value
// when the count would overflow.
std::uint64_t now_ms();

// Same conversion for an explicit reading, so the edge cases can be checked.
std::uint64_t epoch_ms_from(std::int64_t seconds, std::int64_t nanoseconds);

inline constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace tidora
