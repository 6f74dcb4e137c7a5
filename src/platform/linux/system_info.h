// The system-information reader on Linux: /proc/stat, /proc/meminfo and statvfs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/system_info.h"

namespace tidora {

// Keeps the last CPU sample and memory figures between refreshes; the getters return only stored
// values, so the matching refresh must run first.
class LinuxSystemInfo : public SystemInfo {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    // Tests point this at a temporary folder holding their own stat and meminfo files.
    std::filesystem::path proc_dir = "/proc";
    Clock clock;  // the steady clock when empty
  };

  LinuxSystemInfo();
  explicit LinuxSystemInfo(Options options);

  void refresh_cpu() override;
  void refresh_memory() override;
  float cpu_usage() const override { return cpu_usage_; }
  std::uint64_t total_memory() const override { return total_memory_; }
  std::optional<std::uint64_t> used_memory() const override { return used_memory_; }
  std::vector<VolumeInfo> list_volumes() override;

 private:
  Options options_;
  std::vector<CpuTicks> cpu_sample_;
  // Empty until the first readable sample, so the first refresh_cpu never waits out the resample
  // interval.
  std::optional<std::chrono::steady_clock::time_point> sampled_at_;
  float cpu_usage_ = 0.0f;
  std::uint64_t total_memory_ = 0;
  std::optional<std::uint64_t> used_memory_;
};

}  // namespace tidora
