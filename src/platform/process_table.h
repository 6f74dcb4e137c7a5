// The live process table: every process of the machine with the figures the process pages need.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidora {

// Scheduler states, in the order the status keys are listed.
enum class ProcessState {
  Idle,
  Run,
  Sleep,
  Stop,
  Zombie,
  Tracing,
  Dead,
  Wakekill,
  Waking,
  Parked,
  LockBlocked,
  UninterruptibleDiskSleep,
  Unknown,
};

// The user-interface key of a state ("process.status.run", ...).
std::string_view process_status_key(ProcessState state);

// A zombie (or a process being torn down) has ended: it only waits for its parent, and no signal
// can reach it any more.
inline bool has_ended(ProcessState state) { return state == ProcessState::Zombie || state == ProcessState::Dead; }

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;  // none for processes started by the kernel
  std::string name;                         // bytes as the system gives them
  std::optional<std::string> exe;           // executable path, none when it cannot be read
  std::optional<std::uint32_t> uid;         // real user id
  ProcessState state = ProcessState::Unknown;
  std::uint64_t start_time = 0;    // seconds since the Unix epoch; stable for the life of the process
  // The start at the finest resolution the system keeps (clock ticks after boot): two processes
  // that got the same pid within one second still differ here.
  std::uint64_t start_ticks = 0;
  std::uint64_t memory_bytes = 0;  // resident size
  float cpu_percent = 0;           // share of one core since the previous refresh that saw it
};

// One interface, one implementation per operating system, fakes in tests.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Reads every process afresh; processes that ended are gone afterwards. A process's CPU usage
  // is measured since the previous refresh (or baseline) of this table that saw the same process
  // (same pid and start time), and is 0 the first time. Unreadable processes are left out; never fails.
  virtual void refresh() = 0;

  // Takes only what the next refresh needs to measure CPU usage, which costs far less than a
  // refresh when a pair of readings is about to be taken; processes() keeps what it held.
  virtual void take_cpu_baseline() { refresh(); }

  // The processes of the latest refresh, in the table's own order (empty before the first).
  virtual const std::vector<ProcessInfo>& processes() const = 0;

  // The process of the latest refresh with this pid, or null.
  const ProcessInfo* find(std::uint32_t pid) const;
};

// The table of this machine.
std::unique_ptr<ProcessTable> new_system_process_table();

}  // namespace tidora
