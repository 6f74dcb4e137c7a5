// The cache-scan stages that look at the user's own folders rather than one tool's cache:
// application caches, logs, crash reports, the Trash and forgotten node_modules folders.
#pragma once

#include <array>
#include <dirent.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cache/cache_scanners.h"
#include "engine/cache/cache_types.h"

namespace tidora {

// Names in the caches folders that the application-cache scan never reports (case-sensitive):
// other stages' caches and the system's own. "yarn" is Yarn's folder in the user cache root.
struct UserCacheSkipLists {
  std::array<std::string_view, 8> contains;
  std::array<std::string_view, 4> starts_with;
};
inline constexpr UserCacheSkipLists user_cache_skip_lists = {
    {"Homebrew", "pip", "go-build", "CocoaPods", "Yarn", "yarn", "com.apple.DeveloperTools", "org.swift.swiftpm"},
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

// Programs here do not run from application bundles; a cache folder belongs to a running
// program when one of the user's processes (user id `uid`) bears the folder's name or runs an
// executable that lies in a folder of that name. These are those names, lower-cased.
std::set<std::string> running_program_names(const std::vector<ProcessInfo>& processes, std::uint32_t uid);

// The folders whose entries are application caches: ~/Library/Caches when it exists, and the
// user cache root (user_folders) when it exists and is another folder.
std::vector<std::string> user_cache_roots(const std::string& home);

// One item per entry of the user cache roots of 5 MiB or more, at most the 20 largest. The cache
// of a running application (or of a running program, see running_program_names) is marked so
// and not pre-selected.
std::vector<CacheItem> scan_user_caches(const std::string& home, const CacheScanEnv& env);
std::vector<CacheItem> scan_app_logs(const std::string& home);
std::vector<CacheItem> scan_crash_reports(const std::string& home);
// The user's Trash (user_folders), measured by the items it holds.
std::vector<CacheItem> scan_trash(const std::string& home);

// node_modules folders of 20 MiB or more, not used for 180 days, within five levels of the
// project roots; each carries its canonical path and owner for the cleaner's re-checks.
std::vector<CacheItem> scan_stale_node_modules(const std::string& home);

}  // namespace tidora
