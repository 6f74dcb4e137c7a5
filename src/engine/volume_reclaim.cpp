/*
 * Reads free space on the home folder's volume and turns a before and after pair of readings into
 * a freed-byte count.
 */
#include "engine/volume_reclaim.h"

#include "core/home.h"

namespace tidora {

namespace {
constexpr std::uint64_t kReclaimNoise = 4194304;  // 4 MiB
}  // namespace

std::optional<VolumeStats> volume_stats() { return read_volume_stats(home_dir_or_root()); }

std::optional<std::uint64_t> measured_reclaim(const std::optional<VolumeStats>& before,
                                              const std::optional<VolumeStats>& after) {
  // Checked first so the unsigned subtraction cannot wrap. For example, a 3 MiB gain gives none
  // and a 5 MiB gain returns 5 MiB.
  if (!before || !after || after->available_bytes < before->available_bytes) return std::nullopt;
  const std::uint64_t gain = after->available_bytes - before->available_bytes;
  if (gain < kReclaimNoise) return std::nullopt;
  return gain;
}

}  // namespace tidora
