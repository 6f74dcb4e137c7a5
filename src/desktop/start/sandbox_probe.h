// The self-check behind "--probe-sandbox": what this process can see and do (user folders,
// home redirection, the process table, signals, folder grants, health readings), printed as a
// JSON report followed by a short summary. It opens no store and no window, and needs no
// display.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "engine/system_health.h"
#include "platform/folder_access.h"

namespace tidora {

struct ProbeTarget {
  std::string_view key;
  std::string_view label;
  std::vector<std::string_view> gates;  // the features that need this folder
  bool in_home = false;                 // `path` is relative to the real home folder
  std::string_view path;
};

// The fifteen folders the self-check examines, in report order.
std::span<const ProbeTarget> probe_targets();

enum class ProbeStatus { Readable, Blocked, Absent };
std::string_view probe_status_text(ProbeStatus status);

struct ProbeFinding {
  std::string key;
  std::string label;
  std::string path;
  ProbeStatus status = ProbeStatus::Absent;
  std::optional<std::uint64_t> entries;  // none when the folder could not be listed
  std::vector<std::string> gates;
};

// One process as the direct walk sees it.
struct ProcessProbeRecord {
  std::string name;
  std::optional<std::string> exe_path;
  std::uint64_t resident_bytes = 0;
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::uint32_t> uid;
  std::uint64_t start_time = 0;
};

struct ProcessProbe {
  std::uint64_t reader_count = 0;
  std::optional<std::uint64_t> sysctl_count;
  std::optional<std::string> sysctl_error;
  bool can_signal_self = false;
  std::uint64_t snapshot_count = 0;
  std::vector<std::pair<std::string, std::uint64_t>> top_by_memory;
  std::uint64_t with_exe_path = 0;
  std::vector<std::string> exe_samples;
  bool bookmark_supported = false;
  std::optional<std::string> bookmark_path;
  std::optional<std::string> bookmark_error;
};

struct ProbeReport {
  std::optional<std::string> home_env;
  std::optional<std::string> real_home;
  bool home_is_container = false;
  std::vector<ProbeFinding> findings;
  ProcessProbe processes;
  bool health_readable = false;
};

enum class BookmarkFailure { Decode, Resolve, AccessNotGranted };

// Everything the self-check asks of the system, replaceable in tests.
class ProbeEnv {
 public:
  virtual ~ProbeEnv() = default;
  // The raw HOME variable, none when unset.
  virtual std::optional<std::string> home_env() = 0;
  // The home folder of the password database.
  virtual std::optional<std::string> real_home() = 0;
  // Whether the path's metadata can be read (links followed).
  virtual bool metadata_readable(const std::string& path) = 0;
  // How many entries a listing of the folder yields ("." and ".." never; a failed read counts
  // as one entry and ends the listing); none when no listing can be opened.
  virtual std::optional<std::uint64_t> count_entries(const std::string& path) = 0;
  // Processes in a fresh system process table after one refresh.
  virtual std::uint64_t reader_process_count() = 0;
  // The kernel's process ids, asked directly; none when refused.
  virtual std::optional<std::vector<std::uint32_t>> process_ids() = 0;
  // The records of those pids that can be read and have a name, in the order given.
  virtual std::vector<ProcessProbeRecord> walk_processes(std::span<const std::uint32_t> pids) = 0;
  // Whether signal 0 to this process succeeds.
  virtual bool can_signal_self() = 0;
  // Creates the folder and its missing ancestors (0777 before the umask).
  virtual std::expected<void, IoError> create_dir_all(const std::string& path) = 0;
  virtual std::optional<std::string> create_bookmark(const std::string& path) = 0;
  // Resolves a bookmark without asking for access: the folder's path.
  virtual std::expected<std::string, BookmarkFailure> resolve_plain(const std::string& bookmark) = 0;
  // Resolves a bookmark and starts access to its folder.
  virtual std::expected<FolderAccessGuard, BookmarkFailure> open_scoped(const std::string& bookmark) = 0;
  // One health reading from a new system-information reader.
  virtual SystemHealth read_health() = 0;
};

// The environment of this process and machine.
std::unique_ptr<ProbeEnv> new_system_probe_env();

ProbeReport build_probe_report(ProbeEnv& env);
Json probe_report_to_json(const ProbeReport& report);
// What the self-check prints, one chunk per write: the report as pretty JSON and a line
// break, then the summary lines.
std::vector<std::string> probe_output(const ProbeReport& report);

// Runs the self-check and writes its output to `out`.
void probe_sandbox(ProbeEnv& env, std::FILE* out);
// The same for this process, to standard output.
void probe_sandbox();

// Whether any argument (the program path included) is exactly "--probe-sandbox".
bool has_probe_sandbox_switch(std::span<const char* const> args);

}  // namespace tidora
