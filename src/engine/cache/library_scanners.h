// The cache-scan stages that look at the user's own folders rather than one tool's cache:
// application caches, logs, crash reports, the Trash and forgotten node_modules folders.
#pragma once

#include <array>
#include <dirent.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cache/cache_scanners.h"
#include "engine/cache/cache_types.h"

namespace tidora {

// Names in ~/Library/Caches that the application-cache scan never reports (case-sensitive):
// other stages' caches and the system's own.
struct UserCacheSkipLists {
  std::array<std::string_view, 7> contains;
  std::array<std::string_view, 4> starts_with;
};
inline constexpr UserCacheSkipLists user_cache_skip_lists = {
    {"Homebrew", "pip", "go-build", "CocoaPods", "Yarn", "com.apple.DeveloperTools", "org.swift.swiftpm"},
    {"com.apple.nsurlsessiond", "com.apple.Safari", "com.apple.kernel", "com.apple.iconservices"},
};
bool user_cache_skipped(std::string_view name);

// Description keys of the caches of known developer tools, by exact folder name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> dev_tool_descriptions = {{
    {"pnpm", "cache.desc.devToolPnpm"},
    {"ms-playwright", "cache.desc.devToolPlaywright"},
    {"ms-playwright-mcp", "cache.desc.devToolPlaywright"},
}};

// The next entry name of an open caches folder that is not skipped; none at the end (or when
// the listing fails).
std::optional<std::string> next_user_cache_entry(DIR* caches);

// The lower-cased names of the processes that run from an application bundle.
std::vector<std::string> running_app_names(const std::vector<ProcessInfo>& processes);

// One item per entry of ~/Library/Caches of 5 MiB or more, at most the 20 largest.
std::vector<CacheItem> scan_user_caches(const std::string& home, const CacheScanEnv& env);
std::vector<CacheItem> scan_app_logs(const std::string& home);
std::vector<CacheItem> scan_crash_reports(const std::string& home);
std::vector<CacheItem> scan_trash(const std::string& home);

// node_modules folders of 20 MiB or more, not used for 180 days, within five levels of the
// project roots; each carries its canonical path and owner for the cleaner's re-checks.
std::vector<CacheItem> scan_stale_node_modules(const std::string& home);

}  // namespace tidora
