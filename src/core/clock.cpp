/*
 * Turns CLOCK_REALTIME readings into epoch milliseconds, clamping to 0 before the epoch and to the
 * largest uint64 on overflow.
 */
#include "core/clock.h"

#include <time.h>

namespace tidora {

std::uint64_t epoch_ms_from(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto secs = static_cast<std::uint64_t>(seconds);
  // Checked before multiplying so secs * 1000 cannot wrap.
  if (secs > kMax / 1000) return kMax;
  const auto millis = nanoseconds > 0 ? static_cast<std::uint64_t>(nanoseconds) / 1000000 : 0;
  return saturating_add(secs * 1000, millis);
}

std::uint64_t now_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return epoch_ms_from(ts.tv_sec, ts.tv_nsec);
}

}  // namespace tidora
