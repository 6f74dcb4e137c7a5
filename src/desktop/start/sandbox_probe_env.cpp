// The self-check's view of this machine: the real home, the folders, the process table and the
// folder-grant service of this system.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/base64.h"
#include "core/unicode.h"
#include "desktop/commands/folder_access_commands.h"
#include "desktop/start/sandbox_probe.h"
#include "platform/process_ids.h"
#include "platform/process_table.h"

namespace tidora {
namespace {

// The system implementation of ProbeEnv that the self-check queries. It has no fields, so every
// answer comes fresh from the live machine, and two calls can see different states as processes
// start and end.
class SystemProbeEnv final : public ProbeEnv {
 public:
  std::optional<std::string> home_env() override {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return std::string(home);
  }

  std::optional<std::string> real_home() override { return real_home_dir(); }

  // Any stat failure reads as false, whether the path is missing or denied, and the errno is not
  // kept.
  bool metadata_readable(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  // Counts every entry except "." and "..". A folder that cannot be opened gives no value, while
  // an empty one gives zero, so callers can tell an unlistable folder from an empty one.
  std::optional<std::uint64_t> count_entries(const std::string& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::nullopt;
    std::uint64_t count = 0;
    for (;;) {
      // errno is cleared before each readdir because a null return means either the end of the
      // listing or an error, and only errno tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) ++count;  // a failed read is one item, and the listing ends there
        break;
      }
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") ++count;
    }
    ::closedir(dir);
    return count;
  }

  // Builds a new table on each call and counts what one refresh sees; nothing is cached between
  // calls.
  std::uint64_t reader_process_count() override {
    auto table = new_system_process_table();
    table->refresh();
    return table->processes().size();
  }

  std::optional<std::vector<std::uint32_t>> process_ids() override { return list_process_ids(); }

  // Looks up each requested pid in a single fresh snapshot. The result follows the order of `pids`
  // but can be shorter, and a pid given twice yields two records.
  std::vector<ProcessProbeRecord> walk_processes(std::span<const std::uint32_t> pids) override {
    auto table = new_system_process_table();
    table->refresh();
    std::vector<ProcessProbeRecord> records;
    for (const std::uint32_t pid : pids) {
      const ProcessInfo* info = table->find(pid);
      if (info == nullptr || info->name.empty()) continue;  // gone meanwhile, or nameless
      ProcessProbeRecord record;
      record.name = utf8_lossy(info->name);
      if (info->exe) record.exe_path = utf8_lossy(*info->exe);
      record.resident_bytes = info->memory_bytes;
      record.pid = info->pid;
      record.parent_pid = info->parent_pid;
      record.uid = info->uid;
      record.start_time = info->start_time;
      records.push_back(std::move(record));
    }
    return records;
  }

  // Signal 0 performs only the existence and permission checks, so this asks whether the process
  // may signal itself without sending anything.
  bool can_signal_self() override { return ::kill(::getpid(), 0) == 0; }

  // The error_code overload reports failure through `ec` instead of throwing, and an already
  // existing folder is not an error.
  std::expected<void, IoError> create_dir_all(const std::string& path) override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    return {};
  }

  std::optional<std::string> create_bookmark(const std::string& path) override {
    return tidora::create_bookmark(path);
  }

  // On this system resolving a bookmark and taking access are one step (the folder must still
  // be the granted one and be enterable), so a refusal shows up as a failed resolution.
  std::expected<std::string, BookmarkFailure> resolve_plain(const std::string& bookmark) override {
    // The scoped access is opened and ended at once; only the resolved path outlives it.
    auto access = open_scoped(bookmark);
    if (!access) return std::unexpected(access.error());
    std::string path = access->path();
    stop_folder_access(std::move(*access));
    return path;
  }

  std::expected<FolderAccessGuard, BookmarkFailure> open_scoped(const std::string& bookmark) override {
    // Decoding first lets a malformed string be reported as Decode, apart from a bookmark that
    // decodes but does not resolve. The decoded bytes are discarded, and resolve_bookmark receives
    // the original text.
    if (!base64_decode(bookmark)) return std::unexpected(BookmarkFailure::Decode);
    auto access = resolve_bookmark(bookmark);
    if (!access) return std::unexpected(BookmarkFailure::Resolve);
    return std::move(*access);
  }

  SystemHealth read_health() override {
    auto reader = new_system_info();
    return read_system_health(*reader);
  }
};

}  // namespace

// Each call returns a new environment that the caller owns.
std::unique_ptr<ProbeEnv> new_system_probe_env() { return std::make_unique<SystemProbeEnv>(); }

}  // namespace tidora
