/*
 * Finds developer-tool cache folders and turns each non-empty one into a CacheItem for the
 * cleaner. Most scanners name a folder, either directly under the home or through user_folders.
 * They also give an ItemDef and the tool names whose running process makes the cache busy, and
 * hand all of this to scan_one_folder. That helper checks the tool is installed, asks the
 * environment's process reader, walks the folder and builds the item. Homebrew and Xcode have
 * their own flow because they sum two folders or yield several items. The CacheScanEnv supplies
 * the process reading, the fallback tool folders and Homebrew's shared cache;
 * system_cache_scan_env builds the live one once.
 */
#include "engine/cache/cache_scanners.h"

#include <unistd.h>

#include <optional>

#include "core/clock.h"
#include "core/home.h"
#include "engine/dir_size.h"
#include "engine/paths.h"
#include "platform/process_names.h"
#include "platform/process_table.h"
#include "platform/user_folders.h"

namespace tidora {
namespace {

// The size test is strictly greater, so an Archives folder of exactly 1073741824 bytes yields no
// item and 1073741825 bytes does.
constexpr std::uint64_t kArchivesThreshold = 1073741824;  // archives are kept up to 1 GiB

// Fixed description of one cache item: id, category, the suffix that forms both translation keys,
// whether it starts selected, its safety and the recovery hint text.
struct ItemDef {
  std::string_view id;
  CacheCategory category;
  std::string_view key_suffix;
  bool default_select;
  CacheSafety safety;
  std::string_view recover_hint;
};

// Both keys share def.key_suffix: "npmCache" gives "cache.item.npmCache" and
// "cache.desc.npmCache". clean_kind is cast straight from the category, so the two enums must keep
// matching values.
CacheItem make_item(const ItemDef& def, std::string path, std::uint64_t size) {
  CacheItem item;
  item.id = def.id;
  item.category = def.category;
  item.label_key = "cache.item." + std::string(def.key_suffix);
  item.description_key = "cache.desc." + std::string(def.key_suffix);
  item.path = std::move(path);
  item.size_bytes = size;
  item.safety = def.safety;
  item.default_select = def.default_select;
  item.recover_hint = def.recover_hint;
  item.clean_kind = static_cast<CacheCleanKind>(def.category);
  return item;
}

// True when the tool is neither an executable on PATH nor an entry in one of env.fallback_dirs.
bool tool_missing(std::string_view tool, const CacheScanEnv& env) {
  return !find_cache_tool(tool, env.fallback_dirs).has_value();
}

// With no process reader set, nothing counts as busy. Otherwise each call takes a fresh reading
// and looks for any process running one of `tools`.
bool tool_busy(std::span<const std::string_view> tools, const CacheScanEnv& env) {
  if (!env.processes) return false;
  return running_tool_name(tools, env.processes()).has_value();
}

// The shape most scanners share: probe (when named), busy test, one folder, size above 0.
std::vector<CacheItem> scan_one_folder(std::optional<std::string_view> probe,
                                       std::span<const std::string_view> busy,
                                       const std::string& folder, std::string stored_path,
                                       const ItemDef& def, const CacheScanEnv& env) {
  // A nullopt probe skips the install check; cocoapods, cargo and pip scan this way, so their
  // caches count even with the tool absent.
  if (probe && tool_missing(*probe, env)) return {};
  if (tool_busy(busy, env)) return {};
  const std::uint64_t size = cache_dir_size(folder);
  // A folder measuring 0 gives no item rather than a zero-size one; the tests see this for a
  // folder not yet created.
  if (size == 0) return {};
  // The stored path may differ from the measured folder: cargo stores a fixed "~/" form and go a
  // tilde form.
  return {make_item(def, std::move(stored_path), size)};
}

}  // namespace

std::vector<ToolProcess> read_tool_processes() {
  // The home's owner uses its caches too, also when someone else (an administrator, sudo -E)
  // scans that home.
  std::vector<std::uint32_t> owners{static_cast<std::uint32_t>(::geteuid())};
  // When owner_uid gives nothing, or the same uid as the effective one, the list keeps one uid;
  // otherwise it holds two.
  if (auto home_owner = owner_uid(home_dir_or_root()); home_owner && *home_owner != owners.front()) {
    owners.push_back(*home_owner);
  }
  // Names first: only the few processes that may be a tool have their owner and arguments read.
  auto named = read_process_names({.owners = std::move(owners), .args = true, .name_filter = may_run_cache_tool});
  std::vector<ToolProcess> out;
  out.reserve(named.size());
  for (auto& p : named) out.push_back({std::move(p.name), std::move(p.args)});
  return out;
}

// A new table is built and refreshed on each call, so every call is a fresh reading rather than a
// cached one.
std::vector<ProcessInfo> read_process_rows() {
  auto table = new_system_process_table();
  table->refresh();
  return table->processes();
}

const CacheScanEnv& system_cache_scan_env() {
  // Built once, on the first call, as a function-local static. The readers are stored as
  // functions, so every busy test still reads the process table anew.
  static const CacheScanEnv env{
      read_tool_processes,
      {default_tool_fallback_dirs.begin(), default_tool_fallback_dirs.end()},
      "/opt/homebrew/Library/Homebrew/cache",
      read_process_rows,
  };
  return env;
}

// A home ending in '/' takes the relative part directly: "/home/u/" gives "/home/u/.npm". An empty
// home gives "/.npm".
std::string join_home(const std::string& home, std::string_view relative) {
  if (!home.empty() && home.back() == '/') return home + std::string(relative);
  return home + "/" + std::string(relative);
}

std::vector<CacheItem> scan_npm_cache(const std::string& home, const CacheScanEnv& env) {
  const std::string folder = join_home(home, ".npm");
  // The probe looks only for "npm", but the busy slice covers both npm and npx.
  return scan_one_folder("npm", busy_tools::npm, folder, folder,
                         {"npm-cache", CacheCategory::Npm, "npmCache", true, CacheSafety::Safe,
                          "下次 npm install 会自动重新下载，不影响已安装的包"},
                         env);
}

std::vector<CacheItem> scan_pnpm_store(const std::string& home, const CacheScanEnv& env) {
  // user_folders decides the place; the tests show it follows XDG_DATA_HOME.
  const std::string folder = user_folders(home).pnpm_store;
  return scan_one_folder("pnpm", busy_tools::pnpm, folder, folder,
                         {"pnpm-store", CacheCategory::Pnpm, "pnpmStore", true, CacheSafety::Safe,
                          "下次 pnpm install 会重新下载需要的包"},
                         env);
}

std::vector<CacheItem> scan_yarn_cache(const std::string& home, const CacheScanEnv& env) {
  const std::string folder = user_folders(home).yarn_cache;
  return scan_one_folder("yarn", busy_tools::yarn, folder, folder,
                         {"yarn-cache", CacheCategory::Yarn, "yarnCache", true, CacheSafety::Safe,
                          "下次 yarn install 会自动重新下载"},
                         env);
}

std::vector<CacheItem> scan_homebrew_cache(const CacheScanEnv& env) {
  // The probe and busy test run before any home lookup, so a missing or running brew costs no
  // folder walk.
  if (tool_missing("brew", env) || tool_busy(busy_tools::brew, env)) return {};
  const auto home = user_home_dir();
  const std::string folder = user_folders(home.value_or("/")).homebrew_cache;
  // Without a home the per-user folder is not measured and only the shared cache counts. The
  // folder and stored path are then formed against "/".
  std::uint64_t size = home ? cache_dir_size(folder) : 0;
  // The shared cache is added to the per-user size: 300 shared bytes plus 5 per-user bytes give
  // 305.
  size = saturating_add(size, cache_dir_size(env.homebrew_shared_cache));
  if (size == 0) return {};
  // Only the per-user folder is cleaned; the shared one is counted because brew cleans it too.
  return {make_item({"homebrew-cleanup", CacheCategory::Homebrew, "homebrewCache", true,
                     CacheSafety::Safe, "已安装的工具完全不受影响，下次 brew install 会重新下载"},
                    tilde_form(folder, home.value_or("/")), size)};
}

std::vector<CacheItem> scan_xcode_caches(const std::string& home, const CacheScanEnv& env) {
  // The busy test comes first so that a running Xcode costs no folder walk.
  if (tool_busy(busy_tools::xcode, env)) return {};
  struct Folder {
    std::string_view relative;
    // The item appears only when the size is strictly above this value. It is 0 for every folder
    // but Archives.
    std::uint64_t above;
    ItemDef def;
  };
  // Items come out in this order, and callers and tests index into it (DeviceSupport third,
  // Archives fourth).
  const Folder folders[] = {
      {"Library/Developer/Xcode/DerivedData", 0,
       {"xcode-derived-data", CacheCategory::Xcode, "xcodeDerivedData", true, CacheSafety::Safe,
        "Xcode 下次构建会重新生成"}},
      {"Library/Developer/CoreSimulator/Caches", 0,
       {"xcode-simulator-caches", CacheCategory::Xcode, "xcodeSimulatorCaches", true,
        CacheSafety::Safe, "模拟器重启后自动重建"}},
      {"Library/Developer/Xcode/iOS DeviceSupport", 0,
       {"xcode-ios-devicesupport", CacheCategory::Xcode, "xcodeIosDeviceSupport", false,
        CacheSafety::Low, "下次连真机调试时 Xcode 会自动重新生成"}},
      {"Library/Developer/Xcode/Archives", kArchivesThreshold,
       {"xcode-archives", CacheCategory::Xcode, "xcodeArchives", false, CacheSafety::Medium,
        "无法恢复，清理前请确认不再需要这些存档"}},
  };
  std::vector<CacheItem> items;
  for (const auto& f : folders) {
    const std::string folder = join_home(home, f.relative);
    const std::uint64_t size = cache_dir_size(folder);
    // With a threshold of 0, a DerivedData folder of 1 byte already yields an item.
    if (size > f.above) items.push_back(make_item(f.def, folder, size));
  }
  return items;
}

std::vector<CacheItem> scan_cocoapods_cache(const std::string& home, const CacheScanEnv& env) {
  const std::string folder = join_home(home, "Library/Caches/CocoaPods");
  // There is no probe, only the busy test on "pod".
  return scan_one_folder(std::nullopt, busy_tools::cocoapods, folder, folder,
                         {"cocoapods-cache", CacheCategory::Cocoapods, "cocoapodsCache", true,
                          CacheSafety::Safe, "下次 pod install 会自动重建"},
                         env);
}

std::vector<CacheItem> scan_cargo_cache(const std::string& home, const CacheScanEnv& env) {
  // The cache is measured at its absolute place under `home`, but the stored path is always the
  // literal "~/.cargo/registry/cache".
  return scan_one_folder(std::nullopt, busy_tools::cargo, join_home(home, ".cargo/registry/cache"),
                         "~/.cargo/registry/cache",
                         {"cargo-registry-cache", CacheCategory::Cargo, "cargoRegistryCache", true,
                          CacheSafety::Safe,
                          "下次 cargo build 会自动重新下载。不影响已解压的源码，项目仍可离线构建"},
                         env);
}

std::vector<CacheItem> scan_pip_cache(const std::string& home, const CacheScanEnv& env) {
  const std::string folder = user_folders(home).pip_cache;
  // There is no probe; a running pip or pip3 makes the cache busy.
  return scan_one_folder(std::nullopt, busy_tools::pip, folder, folder,
                         {"pip-cache", CacheCategory::Pip, "pipCache", true, CacheSafety::Safe,
                          "下次 pip install 会自动重新下载"},
                         env);
}

std::vector<CacheItem> scan_go_build_cache(const std::string& home, const CacheScanEnv& env) {
  const std::string folder = user_folders(home).go_build_cache;
  // The cache is stored in tilde form. The tests show that a folder outside the home (through
  // XDG_CACHE_HOME) keeps its absolute path.
  return scan_one_folder("go", busy_tools::go, folder, tilde_form(folder, home),
                         {"go-build-cache", CacheCategory::Go, "goBuildCache", true,
                          CacheSafety::Safe,
                          "下次 go build 会重新编译，首次慢一些，已下载的 modules 不受影响"},
                         env);
}

}  // namespace tidora
