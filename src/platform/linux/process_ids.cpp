/*
 * Tells processes apart across time by pid, boot id and start ticks. The boot id separates boots,
 * and the start ticks from /proc/<pid>/stat separate processes that reuse a pid.
 * this_process_as_owner records the running process once. owner_still_runs checks a recorded owner
 * against /proc now; process_lives makes the same check from a pid and start alone.
 * list_process_ids gathers the numeric entries of /proc.
 */
#include "platform/process_ids.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "platform/linux/proc_parse.h"

namespace tidora {
namespace {

std::optional<std::string> boot_id() {
  auto text = read_small_file("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  // Text of only spaces and newlines gives none, so an empty id is never recorded or compared.
  if (text->empty()) return std::nullopt;
  return text;
}

// The start of the process on `pid` that has not ended; none when there is none.
std::optional<std::uint64_t> running_start_ticks(const std::string& stat_path) {
  const auto text = read_small_file(stat_path);
  if (!text) return std::nullopt;
  const auto stat = parse_proc_stat(*text);
  // A zombie or dead process counts as not running, even while its entry stays in /proc until it
  // is reaped.
  if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->state == 'x') return std::nullopt;
  return stat->start_ticks;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> list_process_ids() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::vector<std::uint32_t> pids;
  // readdir returns null both at the end and on error, so errno is cleared first and read
  // afterwards to tell the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Entries that are not wholly digits ("self", "sys", "12a" stops early) or that read as 0 are
    // skipped.
    if (ec == std::errc{} && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return pids;
}

std::optional<OperationOwner> this_process_as_owner() {
  // Computed on the first call only and cached for the life of the process, a failure included.
  static const std::optional<OperationOwner> self = []() -> std::optional<OperationOwner> {
    auto boot = boot_id();
    const auto start = own_start_ticks();
    // own_start_ticks returns 0 when its stat could not be read, so 0 means no owner.
    if (!boot || start == 0) return std::nullopt;
    return OperationOwner{::getpid(), std::move(*boot), start};
  }();
  return self;
}

bool owner_still_runs(const OperationOwner& owner) {
  // The pid must fit pid_t before it is used; a pid of 1 << 40 is refused here.
  if (owner.pid <= 0 || owner.pid > std::numeric_limits<pid_t>::max()) return false;
  static const std::optional<std::string> boot = boot_id();
  if (!boot || *boot != owner.boot_id) return false;
  // A missing or ended process gives none, which never equals the recorded start.
  return running_start_ticks("/proc/" + std::to_string(owner.pid) + "/stat") == owner.start_ticks;
}

std::uint64_t own_start_ticks() {
  static const std::uint64_t ticks = running_start_ticks("/proc/self/stat").value_or(0);
  return ticks;
}

bool process_lives(std::uint32_t pid, std::uint64_t start_ticks) {
  // Pid 0 and anything above INT32_MAX are refused before the cast to pid_t.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // Signal 0 only checks for the process. Just ESRCH ends the check; EPERM, another user's
  // process, goes on to /proc.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  const auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  const auto stat = text ? parse_proc_stat(*text) : std::nullopt;
  // Once the process was found, a stat that cannot be read or parsed counts as alive.
  if (!stat) return true;
  return stat->start_ticks == start_ticks && stat->state != 'Z' && stat->state != 'X';
}

}  // namespace tidora
