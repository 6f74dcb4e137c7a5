// The developer-tool cache scanners: one tool's cache folders each, measured when the tool is
// installed and idle.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "engine/cache/cache_tools.h"
#include "engine/cache/cache_types.h"
#include "engine/docker/docker.h"
#include "platform/process_table.h"

namespace tidora {

// What the scanners consult besides the home folder; tests replace each part.
struct CacheScanEnv {
  ToolProcessReader processes;            // a fresh reading per busy test
  std::vector<std::string> fallback_dirs;  // searched for tools not on PATH
  std::string homebrew_shared_cache;       // the Homebrew cache outside the home folder
  // A fresh reading of the process table's rows (the application-cache scan looks at their
  // executables); none: nothing runs.
  std::function<std::vector<ProcessInfo>()> process_rows = {};
  // How long one docker call of the Docker stages may take (the inventory's listing limit).
  std::chrono::milliseconds docker_time_limit = kDockerListingLimit;
};
// The live process table, the standard fallback folders and Homebrew's shared cache.
const CacheScanEnv& system_cache_scan_env();
// The processes of this user, of the home folder's owner and of root that may run a cache tool,
// with their arguments, read now; other users' processes cannot be using this home's caches.
std::vector<ToolProcess> read_tool_processes();
// Every process of the live table.
std::vector<ProcessInfo> read_process_rows();

// `home` joined with a relative path ("/" + ".npm" is "/.npm").
std::string join_home(const std::string& home, std::string_view relative);

std::vector<CacheItem> scan_npm_cache(const std::string& home, const CacheScanEnv& env);
std::vector<CacheItem> scan_pnpm_store(const std::string& home, const CacheScanEnv& env);
std::vector<CacheItem> scan_yarn_cache(const std::string& home, const CacheScanEnv& env);
// Looks the home folder up itself (no fallback to "/").
std::vector<CacheItem> scan_homebrew_cache(const CacheScanEnv& env);
std::vector<CacheItem> scan_xcode_caches(const std::string& home, const CacheScanEnv& env);
std::vector<CacheItem> scan_cocoapods_cache(const std::string& home, const CacheScanEnv& env);
std::vector<CacheItem> scan_cargo_cache(const std::string& home, const CacheScanEnv& env);
std::vector<CacheItem> scan_pip_cache(const std::string& home, const CacheScanEnv& env);
std::vector<CacheItem> scan_go_build_cache(const std::string& home, const CacheScanEnv& env);

}  // namespace tidora
