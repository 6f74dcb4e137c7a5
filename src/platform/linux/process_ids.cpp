#include "platform/process_ids.h"

#include <dirent.h>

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

}  // namespace tidora
