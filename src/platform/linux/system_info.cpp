/*
 * Reads CPU, memory and root-volume figures on Linux for the SystemInfo interface. refresh_cpu
 * reads per-core tick counters from the stat file under the configured proc folder and derives
 * usage against the previous sample, throttled by the injected clock. refresh_memory reads meminfo
 * and falls back to sysconf for the installed total. list_volumes reports statvfs figures for "/".
 * The getters only hand back what the last refreshes stored.
 */
#include "platform/linux/system_info.h"

#include <unistd.h>

#include <limits>

#include "platform/linux/proc_parse.h"
#include "platform/volume_stats.h"

namespace tidora {
namespace {

std::uint64_t times_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace

LinuxSystemInfo::LinuxSystemInfo() : LinuxSystemInfo(Options{}) {}

LinuxSystemInfo::LinuxSystemInfo(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
}

void LinuxSystemInfo::refresh_cpu() {
  const auto now = options_.clock();
  // Within kCpuResampleMs of the last sample the stored usage stands; in the tests, calls at 1,
  // 150 and 200 ms keep the old figure and one at 201 ms resamples.
  if (sampled_at_ && now - *sampled_at_ <= std::chrono::milliseconds(kCpuResampleMs)) return;
  const auto text = read_small_file((options_.proc_dir / "stat").string());
  if (!text) return;
  auto sample = parse_proc_stat_cores(*text);
  if (sample.empty()) return;
  // Unreadable or empty input has already returned, so the old sample stays the baseline; the very
  // first sample is compared with the initially empty one.
  cpu_usage_ = cpu_usage_between(cpu_sample_, sample);
  cpu_sample_ = std::move(sample);
  sampled_at_ = now;
}

void LinuxSystemInfo::refresh_memory() {
  const auto text = read_small_file((options_.proc_dir / "meminfo").string());
  const MemInfo info = text ? parse_meminfo(*text) : MemInfo{};
  used_memory_ = meminfo_used(info);
  if (info.total) {
    total_memory_ = *info.total;
  } else {
    // Installed memory has a second source; only the figure of memory in use is lost.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // The saturating product keeps a huge page count from wrapping round to a small total.
    total_memory_ = pages > 0 && page_size > 0
                        ? times_saturating(static_cast<std::uint64_t>(pages),
                                           static_cast<std::uint64_t>(page_size))
                        : 0;
  }
}

std::vector<VolumeInfo> LinuxSystemInfo::list_volumes() {
  // The start-up volume is the only one the readings look at.
  std::vector<VolumeInfo> volumes;
  if (const auto root = read_volume_stats("/")) {
    // Linux has no separate figure for space that purging would free.
    volumes.push_back(VolumeInfo{.mount_point = "/",
                                 .total_bytes = root->total_bytes,
                                 .available_for_important_usage = std::nullopt,
                                 .available_bytes = root->available_bytes});
  }
  return volumes;
}

std::unique_ptr<SystemInfo> new_system_info() { return std::make_unique<LinuxSystemInfo>(); }

}  // namespace tidora
