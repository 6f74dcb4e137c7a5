#include "platform/user_folders.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tidora {
namespace {

std::string joined(std::string base, std::string_view rest) {
  if (base.empty() || base.back() != '/') base += '/';
  return base + std::string(rest);
}

// An XDG base folder from the environment. Only an absolute path counts (a relative one is
// invalid and ignored, as the base-directory rules say), and never one that holds the home
// folder: every folder below it would count as a cache (the home's own documents among them).
std::optional<std::string> xdg_folder(const char* name, const std::string& home) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  const std::filesystem::path folder = std::filesystem::path(value).lexically_normal();
  const std::filesystem::path home_path = std::filesystem::path(home).lexically_normal();
  const auto holds = [](const std::filesystem::path& outer, const std::filesystem::path& inner) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end() && !o->empty(); ++o, ++i) {
      if (i == inner.end() || *o != *i) return false;
    }
    return true;
  };
  if (holds(folder, home_path)) return std::nullopt;
  std::string path = folder.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

UserFolders user_folders(const std::string& home) {
  const std::string cache = xdg_folder("XDG_CACHE_HOME", home).value_or(joined(home, ".cache"));
  const std::string data = xdg_folder("XDG_DATA_HOME", home).value_or(joined(home, ".local/share"));
  return {
      cache,
      joined(data, "Trash"),
      joined(cache, "yarn"),
      joined(data, "pnpm/store"),
      joined(cache, "pip"),
      joined(cache, "go-build"),
      joined(cache, "Homebrew"),
      data,
      xdg_folder("XDG_CONFIG_HOME", home).value_or(joined(home, ".config")),
      xdg_folder("XDG_STATE_HOME", home).value_or(joined(home, ".local/state")),
  };
}

}  // namespace tidora
