// A system-information reader whose figures the test sets.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/system_info.h"

namespace tidora::testing {

class FakeSystemInfo final : public SystemInfo {
 public:
  void refresh_cpu() override { calls += "c"; }
  void refresh_memory() override { calls += "m"; }
  float cpu_usage() const override { return cpu; }
  std::uint64_t total_memory() const override { return total; }
  std::optional<std::uint64_t> used_memory() const override { return used; }
  std::vector<VolumeInfo> list_volumes() override { return volumes; }

  std::string calls;  // "c" per CPU refresh, "m" per memory refresh, in order
  float cpu = 0.0f;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> used;
  std::vector<VolumeInfo> volumes;
};

}  // namespace tidora::testing
