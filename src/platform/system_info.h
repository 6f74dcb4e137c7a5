// The system-information reader: CPU load, memory and the mounted volumes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tidora {

// Cumulative tick counters of one core since the system started.
struct CpuTicks {
  unsigned core = 0;  // the core's number, which stays with it when other cores go offline
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  friend bool operator==(const CpuTicks&, const CpuTicks&) = default;
};

// Mean over the cores of `current` of each core's busy share (user + nice + system over those
// plus idle) since the sample of the same core number in `previous`, in percent. A core missing
// from `previous` counts from zero (the time since the system started); a core without ticks in
// between, or whose counters went backwards, counts 0. No cores: 0.
float cpu_usage_between(std::span<const CpuTicks> previous, std::span<const CpuTicks> current);

// One mounted local volume. Capacities in bytes.
struct VolumeInfo {
  std::string mount_point;
  std::uint64_t total_bytes = 0;
  // Space that the system would still make available for important work (purging what it can);
  // none where the platform has no such figure.
  std::optional<std::uint64_t> available_for_important_usage;
  std::uint64_t available_bytes = 0;
};

// What a health reading needs of the machine. One reader keeps CPU samples between refreshes,
// so its CPU usage depends on when it was refreshed last; give each consumer its own reader or
// hold it exclusively while reading.
class SystemInfo {
 public:
  // A refresh sooner than this after the previous CPU sample keeps the previous usage.
  static constexpr int kCpuResampleMs = 200;

  virtual ~SystemInfo() = default;

  // Takes a new CPU sample when more than 200 ms have passed since the previous one (always,
  // the first time). A counter source that cannot be read leaves everything unchanged.
  virtual void refresh_cpu() = 0;
  // Re-reads the memory figures.
  virtual void refresh_memory() = 0;

  // Whole-machine CPU usage between the two latest samples, in percent; the first sample
  // covers the time since the system started. 0 before any sample.
  virtual float cpu_usage() const = 0;
  // Installed memory in bytes, as of the last memory refresh (0 when unknown).
  virtual std::uint64_t total_memory() const = 0;
  // Memory in use in bytes by the platform's own accounting, as of the last memory refresh;
  // none when that source could not be read.
  virtual std::optional<std::uint64_t> used_memory() const = 0;
  // The local volumes, listed afresh. A volume that cannot be queried is left out.
  virtual std::vector<VolumeInfo> list_volumes() = 0;
};

// The reader of this machine, with nothing loaded yet.
std::unique_ptr<SystemInfo> new_system_info();

}  // namespace tidora
