#include "platform/process_ids.h"

#include <dirent.h>
#include <signal.h>

#include "platform/linux/proc_parse.h"

#include <cerrno>
#include <charconv>
#include <string_view>

namespace tidora {

std::optional<std::vector<std::uint32_t>> list_process_ids() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::vector<std::uint32_t> pids;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc{} && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return pids;
}

std::uint64_t own_start_ticks() {
  static const std::uint64_t ticks = [] {
    const auto text = read_small_file("/proc/self/stat");
    const auto stat = text ? parse_proc_stat(*text) : std::nullopt;
    return stat ? stat->start_ticks : 0;
  }();
  return ticks;
}

bool process_lives(std::uint32_t pid, std::uint64_t start_ticks) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  const auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  const auto stat = text ? parse_proc_stat(*text) : std::nullopt;
  if (!stat) return true;
  return stat->start_ticks == start_ticks && stat->state != 'Z' && stat->state != 'X';
}

}  // namespace tidora
