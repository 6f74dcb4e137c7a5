// One reading of CPU, memory and disk, as the commands, the health event and the command line
// show it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/json_fwd.h"
#include "platform/system_info.h"

namespace tidora {

struct SystemHealth {
  float cpu_percent = 0.0f;
  double memory_used_mb = 0.0;
  double memory_total_mb = 0.0;
  float memory_percent = 0.0f;
  double disk_used_gb = 0.0;
  double disk_total_gb = 0.0;
  float disk_percent = 0.0f;
  friend bool operator==(const SystemHealth&, const SystemHealth&) = default;
};

// The seven fields in declaration order, each in its shortest form for its width; a value that
// is not finite is written as null.
Json serialize_system_health(const SystemHealth& health);

// Refreshes `reader` (CPU, then memory) and takes a reading. Never fails: a source that cannot
// be read gives its fallback value. The caller holds the reader exclusively for the call.
SystemHealth read_system_health(SystemInfo& reader);

// The count after `label` in vm_stat's output: the first line that starts with the label, the
// text between its first and second colon, trimmed and stripped of trailing full stops, read as
// an unsigned decimal (optional "+"). 0 when anything is missing or unreadable.
double parse_vm_stat_value(std::string_view output, std::string_view label);

// The page size named by "page size of N " in vm_stat's first line; 16384 when missing or
// unreadable.
std::uint64_t parse_vm_stat_page_size(std::string_view output);

// Memory in use in bytes by vm_stat's accounting: compressor + wired + max(active − purgeable, 0)
// pages, each count times the page size.
double vm_stat_used_bytes(std::string_view output);

struct MemoryFigures {
  double used_mb = 0.0;
  double total_mb = 0.0;
  float percent = 0.0f;
  friend bool operator==(const MemoryFigures&, const MemoryFigures&) = default;
};
// The memory fields from the installed memory and the memory in use (bytes). Without a figure
// in use, half of the installed memory and 50 %; with no installed memory, 0 %.
MemoryFigures memory_figures(std::uint64_t total_bytes, std::optional<double> used_bytes);

struct DiskFigures {
  double used_gb = 0.0;
  double total_gb = 0.0;
  float percent = 0.0f;
  friend bool operator==(const DiskFigures&, const DiskFigures&) = default;
};
// The disk fields from the first volume mounted at "/" (all 0 without one). Used space is total
// minus available, 0 when more is available than the total; a zero total gives 0 %.
DiskFigures disk_figures(std::span<const VolumeInfo> volumes);

}  // namespace tidora
