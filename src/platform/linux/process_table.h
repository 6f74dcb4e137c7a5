// The process table read from /proc.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_table.h"

namespace tidora {

// One process read now by the table's own rules (pid, parent, name, executable, state, start
// time; no usage figures), or none when no process holds the pid.
std::optional<ProcessInfo> read_process_identity(std::uint32_t pid, const std::string& proc_root = "/proc");

class LinuxProcessTable final : public ProcessTable {
 public:
  // `proc_root` is "/proc" except in tests.
  explicit LinuxProcessTable(std::string proc_root = "/proc");

  void refresh() override;
  void take_cpu_baseline() override;
  const std::vector<ProcessInfo>& processes() const override { return processes_; }

 private:
  std::string root_;
  std::uint64_t boot_time_ns_ = 0;
  long ticks_per_second_ = 100;
  std::uint64_t page_size_ = 4096;
  std::vector<ProcessInfo> processes_;
  // CPU ticks at the previous refresh, by (pid, start ticks) so a reused pid starts afresh.
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> previous_ticks_;
  std::chrono::steady_clock::time_point previous_refresh_{};
  // What a process keeps until it runs another program, by (pid, start ticks): its name as the
  // kernel keeps it, its program and its owner.
  struct Identity {
    std::string comm;
    std::optional<std::string> exe;
    std::optional<std::uint32_t> uid;
  };
  std::map<std::pair<std::uint32_t, std::uint64_t>, Identity> identities_;
};

}  // namespace tidora
