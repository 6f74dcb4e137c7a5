// What a clean-up really freed on the home volume: free space before and after, and the gain
// that counts. The cache cleaner, the Docker removal and the uninstall all measure this way.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/volume_stats.h"

namespace tidora {

// The free space of the volume holding the home folder, or none.
std::optional<VolumeStats> volume_stats();
// The gain in available bytes, when both readings exist, it did not shrink and it is at least
// 4 MiB; smaller changes are noise from other programs.
std::optional<std::uint64_t> measured_reclaim(const std::optional<VolumeStats>& before,
                                              const std::optional<VolumeStats>& after);

}  // namespace tidora
