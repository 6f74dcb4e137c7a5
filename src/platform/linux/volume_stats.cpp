#include "platform/volume_stats.h"

#include <sys/statvfs.h>

#include <limits>

namespace tidora {
namespace {

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace

std::optional<VolumeStats> read_volume_stats(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_frsize is the unit of the block counts; f_bsize is only the preferred I/O size.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return VolumeStats{saturating_product(st.f_blocks, unit), saturating_product(st.f_bavail, unit)};
}

}  // namespace tidora
