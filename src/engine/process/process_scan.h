// The classified process scan (the optimisation list) and the full list of the user's processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_fwd.h"
#include "engine/process/process_ports.h"
#include "engine/process/process_protection.h"
#include "engine/process/process_types.h"
#include "engine/system_health.h"
#include "platform/process_table.h"
#include "platform/system_info.h"

namespace tidora {

// How callers of one reader share its paired readings (two refreshes with a pause between, so
// that CPU usage covers the pause). A list asked for while a reading was under way (the lock
// keeps it waiting meanwhile) may take that reading when its pause is no shorter than the
// list's own; a reading that had finished before the list was asked for never serves it, and
// neither does one forgotten since (`forget`: something acted on the processes, or the table
// was refreshed by itself). Not `enabled`: every caller reads afresh.
struct ReadingShare {
  using Clock = std::chrono::steady_clock;
  bool enabled = false;
  Clock::time_point finished{};
  std::chrono::milliseconds pause{0};

  void forget() { finished = {}; }
  // Whether the last reading may answer a caller that asked at `asked` and pauses `wanted`.
  bool serves(Clock::time_point asked, std::chrono::milliseconds wanted) const {
    return enabled && finished > asked && wanted <= pause;
  }
};

// The system-information reader of the process pages: machine figures and the process table.
// Its CPU figures depend on when it was refreshed last, so a caller holds it exclusively.
struct SystemReader {
  SystemReader() = default;
  SystemReader(std::unique_ptr<SystemInfo> system, std::unique_ptr<ProcessTable> processes)
      : system(std::move(system)), processes(std::move(processes)) {}

  std::unique_ptr<SystemInfo> system;
  std::unique_ptr<ProcessTable> processes;
  ReadingShare share;
  // The listening ports of the whole table at the shared reading that finished at `ports_taken`.
  PortsByPid ports;
  std::chrono::steady_clock::time_point ports_taken{};
  // The desktop entry each process was launched from, by pid, start time and executable: a
  // process's environment is the one it started with, so it is read once for its life (a "none"
  // is `settled` once read twice).
  using LaunchedKey = std::tuple<std::uint32_t, std::uint64_t, std::string>;
  struct Launched {
    std::optional<std::string> entry;
    bool settled = false;
  };
  std::map<LaunchedKey, Launched> launched;
};
SystemReader new_system_reader();

// The paired reading: memory, CPU and the table, `pause`, then CPU and the table again, so each
// process's CPU covers the pause; or the shared one when `reader.share` allows it for a caller
// that asked at `asked`. The default, the moment of the call, is after any reading the caller's
// lock waited for: the machine is read as it is now.
void read_paired(SystemReader& reader, std::chrono::milliseconds pause,
                 const std::function<void(std::chrono::milliseconds)>& sleep,
                 std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now());

// The listening ports of `pids` at the reader's reading. Readers that share readings share the
// ports too: the first list of a reading asks `lookup` for every process of the table and later
// ones take their part of that (who holds a port does not depend on who asks). Otherwise every
// call asks `lookup` for `pids`.
PortsByPid ports_of_reading(SystemReader& reader, const PortLookup& lookup, std::span<const std::uint32_t> pids);

struct ProcessScan {
  std::vector<ProcessRow> processes;  // at most kMaxScanRows, most memory first
  SystemHealth health;
  std::uint64_t scanned_at_ms = 0;
};

inline constexpr std::size_t kMaxScanRows = 40;
// Pauses between the two reads of the table, over which CPU usage is measured.
inline constexpr std::chrono::milliseconds kScanPause{400};
inline constexpr std::chrono::milliseconds kListPause{200};

// What the scans use beyond the reader. The system set sleeps, reads the wall clock, reads ports
// and reads application bundles; tests replace single pieces.
struct ProcessScanServices {
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<std::uint64_t()> now_secs;
  PortLookup ports;
  std::function<std::optional<std::string>(std::string_view exe)> enclosing_bundle;
  std::function<std::optional<std::string>(const std::string& bundle_path)> bundle_icon;
  std::function<std::optional<std::string>(const std::string& bundle_path)> bundle_display_name;
  // The running program (own_process_tree): its whole tree is treated as a protected name.
  std::uint32_t self_pid = 0;
};
ProcessScanServices system_process_scan_services();

// The optimisation list of the effective user's processes with the health reading. Never fails.
ProcessScan scan_processes(SystemReader& reader, const ProcessScanServices& services = system_process_scan_services());

// Every process of the effective user from pid 50 on, in table order, without ports, whitelist
// marks or selection keys. Never fails.
// `asked`: when the list was asked for (see ReadingShare).
std::vector<ProcessListEntry> list_user_processes(SystemReader& reader,
                                                  const ProcessScanServices& services = system_process_scan_services(),
                                                  std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now());

// --- The decisions, as pure functions ---

// MB limits from the installed memory: high is max(2.5 %, 200), idle max(1 %, 80).
struct MemoryLimits {
  double high_mb = 0;
  double idle_mb = 0;
};
MemoryLimits memory_limits(std::uint64_t total_memory_bytes);

// Runtimes and compilers by exact name, or anything run from a node_modules folder.
bool is_developer_tool(std::string_view name, std::string_view exe);

struct ClassifyInput {
  bool zombie = false;
  ProtectionClass protection = ProtectionClass::None;
  bool multi_process_component = false;  // of the name, whatever the class
  bool developer_tool = false;
  float cpu = 0;
  double memory_mb = 0;
  std::uint64_t age_secs = 0;
  MemoryLimits limits;
};
struct Classification {
  ProcessKind kind = ProcessKind::Foreground;
  ProcessRisk risk = ProcessRisk::Hidden;
  bool default_select = false;
  std::optional<ProcessReason> reason;
  // Foreground and hidden: not worth a row.
  bool listed() const { return !(kind == ProcessKind::Foreground && risk == ProcessRisk::Hidden); }
};
// The first matching rule of the classification table.
Classification classify_process(const ClassifyInput& input);

struct DisplayName {
  std::string name;
  std::optional<std::string> name_key;
};
// The full list's name: the bundle's display name (or the process name when that extends it),
// the key of a WebKit process, the text after the last interior ".", else the process name.
DisplayName process_display_name(std::string_view process_name, const std::optional<std::string>& bundle_display_name);

// --- Wire form ---

std::string_view process_kind_text(ProcessKind kind);
std::string_view process_risk_text(ProcessRisk risk);

// "ports" as an array of numbers.
void write_process_ports(Json& object, std::span<const std::uint16_t> ports);
// "parent_pid" as a number or null.
void write_parent_pid(Json& object, std::optional<std::uint32_t> parent_pid);

Json process_row_to_json(const ProcessRow& row);
Json process_list_entry_to_json(const ProcessListEntry& entry);
// {"health", "processes", "scanned_at_ms"}: the value of the scan's snapshot reply.
Json process_scan_to_json(const ProcessScan& scan);

}  // namespace tidora
