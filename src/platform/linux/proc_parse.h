// Parsers for the text files of /proc, kept pure so that odd inputs can be tested directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_table.h"

namespace tidora {

// The fields of /proc/<pid>/stat that the process table uses.
struct ProcStat {
  std::string comm;  // between the first "(" and the last ")": the name may itself hold ")"
  char state = '?';
  std::uint32_t ppid = 0;
  std::uint64_t cpu_ticks = 0;    // utime + stime
  std::uint64_t start_ticks = 0;  // clock ticks after boot
};
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The kernel's one-letter state.
ProcessState process_state_from_letter(char letter);

// The real user id of the "Uid:" line of /proc/<pid>/status.
std::optional<std::uint32_t> parse_status_real_uid(std::string_view text);

// The resident page count (second field) of /proc/<pid>/statm.
std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view text);

// The boot time ("btime" line of /proc/stat) in seconds since the epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view text);

// The kernel keeps only the first 15 bytes of a name; when that is a prefix of the executable's
// file name, the file name is the real name.
std::string complete_comm(std::string_view comm, const std::optional<std::string>& exe);

}  // namespace tidora
