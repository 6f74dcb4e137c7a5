// Size and free space of the volume that holds a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tidora {

struct VolumeStats {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;  // what an unprivileged user may still write
  friend bool operator==(const VolumeStats&, const VolumeStats&) = default;
};

// The volume holding `path`, or none when it cannot be read. Products saturate at the largest
// 64-bit value rather than wrap.
std::optional<VolumeStats> read_volume_stats(const std::string& path);

}  // namespace tidora
