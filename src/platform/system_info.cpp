/*
 * Turns two samples of cumulative per-core tick counters into one whole-machine busy percentage.
 */
#include "platform/system_info.h"

namespace tidora {

float cpu_usage_between(std::span<const CpuTicks> previous, std::span<const CpuTicks> current) {
  if (current.empty()) return 0.0f;
  // Finds the earlier sample of the same core number. It tries the same position first, then scans
  // all of `previous`. A core absent from `previous` gets all-zero counters, so its share covers
  // the time since start.
  const auto previous_of = [&](std::size_t i) -> CpuTicks {
    const unsigned core = current[i].core;
    if (i < previous.size() && previous[i].core == core) return previous[i];
    for (const CpuTicks& t : previous) {
      if (t.core == core) return t;
    }
    return CpuTicks{.core = core};
  };
  double sum = 0.0;
  for (std::size_t i = 0; i < current.size(); ++i) {
    const CpuTicks before = previous_of(i);
    const CpuTicks& now = current[i];
    // Counters that went backwards (a core taken offline and back) give no usable interval.
    if (now.user < before.user || now.nice < before.nice || now.system < before.system ||
        now.idle < before.idle) {
      continue;
    }
    // Example: user 30, nice 0, system 10 and idle 60 since the earlier sample give busy 40 of
    // total 100, a share of 0.4.
    const double busy = static_cast<double>(now.user - before.user) +
                        static_cast<double>(now.nice - before.nice) +
                        static_cast<double>(now.system - before.system);
    const double total = busy + static_cast<double>(now.idle - before.idle);
    if (total > 0.0) sum += busy / total;
  }
  // Skipped and tickless cores still count in the divisor. One core at 1.0 and one at 0 give 50.
  return static_cast<float>(sum / static_cast<double>(current.size()) * 100.0);
}

}  // namespace tidora
