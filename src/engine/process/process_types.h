// Process records: listed rows, snapshot identities and termination entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/text_params.h"

namespace tidora {

// How processes are ended. Wire names: "graceful", "force".
enum class TerminationMode : std::uint8_t { Graceful = 0, Force = 1 };

// Wire texts: zombie, idle, hog, dev, system, foreground.
enum class ProcessKind : std::uint8_t { Zombie, Idle, Hog, Dev, System, Foreground };

// Wire texts: safe, low, dev, hidden.
enum class ProcessRisk : std::uint8_t { Safe, Low, Dev, Hidden };

// A dotted user-interface key with its ordered parameters.
struct ProcessReason {
  std::string key;
  TextParams params;
};

// Why a process must be left alone. (`protected` is a C++ keyword, hence `is_protected`.)
struct ProtectionInfo {
  std::optional<ProcessReason> reason;
  bool is_protected = false;
  bool whitelisted = false;
};

// The identity of one process in a snapshot and in a termination plan; never sent.
struct ProcessTarget {
  std::string name;
  std::string exe_path;  // empty when unknown
  std::uint64_t start_time = 0;  // seconds since the epoch
  std::int32_t pid = 0;
  bool is_protected = false;
  bool whitelisted = false;
  // Clock ticks after boot: tells a newcomer that got the pid within the same second apart.
  std::uint64_t start_ticks = 0;
};

// One row of the optimisation list.
struct ProcessRow {
  std::uint32_t pid = 0;
  std::string name;
  std::string exe;
  std::uint64_t start_time = 0;
  std::uint64_t start_ticks = 0;  // identity only; never sent
  float cpu_percent = 0;
  double memory_mb = 0;
  ProcessKind kind = ProcessKind::Foreground;
  ProcessRisk risk = ProcessRisk::Hidden;
  bool default_select = false;
  std::string reason_key;
  TextParams reason_params;
  std::vector<std::uint16_t> ports;
  std::optional<std::string> icon_base64;
  std::string selection_key;  // empty until registered
  bool is_protected = false;
  std::optional<std::string> protected_reason_key;
  TextParams protected_reason_params;
  bool whitelisted = false;
};

// One row of the full process list.
struct ProcessListEntry {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  std::string name;
  std::optional<std::string> name_key;
  std::string full_name;
  std::string exe;
  std::uint64_t start_time = 0;
  std::uint64_t start_ticks = 0;  // identity only; never sent
  float cpu_percent = 0;
  double memory_mb = 0;
  std::uint64_t uptime_secs = 0;
  std::string status_key;
  std::vector<std::uint16_t> ports;
  std::optional<std::string> icon_base64;
  bool is_protected = false;
  std::optional<std::string> protected_reason_key;
  TextParams protected_reason_params;
  bool whitelisted = false;
  std::string selection_key;  // filled at registration
};

// An application to terminate or quit: its identity and its processes as recorded.
struct AppTerminationEntry {
  std::string bundle_path;
  std::string bundle_id;
  std::string name;
  std::vector<ProcessTarget> processes;
};

// The snapshot identity of a listed row.
inline ProcessTarget process_target_of(const ProcessRow& row) {
  return ProcessTarget{row.name,         row.exe,         row.start_time,  static_cast<std::int32_t>(row.pid),
                       row.is_protected, row.whitelisted, row.start_ticks};
}
// A full-list row is identified by its full name.
inline ProcessTarget process_target_of(const ProcessListEntry& entry) {
  return ProcessTarget{entry.full_name,    entry.exe,         entry.start_time, static_cast<std::int32_t>(entry.pid),
                       entry.is_protected, entry.whitelisted, entry.start_ticks};
}

}  // namespace tidora
