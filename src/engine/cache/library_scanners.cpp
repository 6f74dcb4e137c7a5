/*
 * Measures space that can be freed in the user's own folders and turns each find into a cache
 * item. Fixed folders (logs, crash reports, the Trash) are measured whole against a size
 * threshold. scan_user_caches lists every entry of the user cache roots, measures them in
 * parallel, marks those of running applications or programs, and keeps the twenty largest.
 * StaleWalk descends from each project root, judging every node_modules folder it meets by
 * canonical path, last access time and size. Items carry a lossy UTF-8 path for display and, where
 * cleaning needs the exact bytes, a pin of the raw path.
 */
#include "engine/cache/library_scanners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <tbb/parallel_for.h>

#include "core/clock.h"
#include "core/unicode.h"
#include "engine/cache/cache_paths.h"
#include "engine/dir_size.h"
#include "engine/paths.h"
#include "platform/home_trash.h"
#include "platform/quiet_dir.h"
#include "platform/user_folders.h"

namespace tidora {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kUserCacheThreshold = 5242880;  // 5 MiB
constexpr std::size_t kUserCacheLimit = 20;
constexpr std::uint64_t kLogsThreshold = 5242880;          // 5 MiB
constexpr std::uint64_t kCrashReportsThreshold = 1048576;  // 1 MiB
constexpr std::uint64_t kTrashThreshold = 10485760;        // 10 MiB
constexpr std::uint64_t kStaleNodeModulesThreshold = 20971520;  // 20 MiB
// 15552000 seconds is 180 days of 86400 seconds; the walk's cutoff is now minus this, and a folder
// last used strictly before the cutoff is stale.
constexpr std::chrono::seconds kStaleAge{15552000};          // 180 days
// Folders at depths 0 to 4 below a root are listed, so node_modules entries are found down to
// depth 5: Projects/a/b/c/d/node_modules is seen, while a sixth level is not.
constexpr int kStaleWalkDepth = 5;

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx); "é" is two bytes but counts
// 1.
std::size_t char_count(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(
      utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Fills the fields shared by the fixed-folder items: System category and clean kind, Safe rating,
// and label and description keys built from one suffix, e.g. "appLogs" gives "cache.item.appLogs"
// and "cache.desc.appLogs".
CacheItem system_item(std::string_view id, std::string_view key_suffix, std::string path,
                      std::uint64_t size, bool default_select, std::string_view recover_hint) {
  CacheItem item;
  item.id = id;
  item.category = CacheCategory::System;
  item.label_key = "cache.item." + std::string(key_suffix);
  item.description_key = "cache.desc." + std::string(key_suffix);
  item.path = std::move(path);
  item.size_bytes = size;
  item.safety = CacheSafety::Safe;
  item.default_select = default_select;
  item.recover_hint = recover_hint;
  item.clean_kind = CacheCleanKind::System;
  return item;
}

// The size of a folder that exists, when it reaches `threshold`.
std::optional<std::uint64_t> size_from(const std::string& folder, std::uint64_t threshold) {
  // A missing folder is not measured at all; the threshold is inclusive, so a folder of exactly
  // `threshold` bytes is reported.
  if (!path_exists(folder)) return std::nullopt;
  const std::uint64_t size = cache_dir_size(folder);
  if (size < threshold) return std::nullopt;
  return size;
}

// Exact, case-sensitive match on the whole folder name; any other name gets the generic
// application-cache description.
std::string_view description_for(std::string_view name) {
  for (const auto& [folder, key] : dev_tool_descriptions) {
    if (folder == name) return key;
  }
  return "cache.desc.appCache";
}

// "com.tinyspeck.slackmacgap" → "slackmacgap"; a last part shorter than two characters names
// nothing, so the whole name stands.
std::string app_part(const std::string& name) {
  // Only the part after the last dot is considered; a name without dots, or ending in a dot (empty
  // tail), stands whole.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  const std::string tail = name.substr(dot + 1);
  return char_count(tail) >= 2 ? tail : name;
}

// Turns a stat time into a clock time point, or none when it lies outside the clock's range.
std::optional<std::chrono::system_clock::time_point> to_time_point(const timespec& ts) {
  using namespace std::chrono;
  // Times too far from the epoch for the clock's range cannot be compared.
  constexpr auto kMaxSeconds = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  // One second of margin below the clock's maximum leaves room for adding tv_nsec, which stays
  // below one second, without overflowing the conversion.
  if (ts.tv_sec > kMaxSeconds || ts.tv_sec < -kMaxSeconds) return std::nullopt;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

// Collects stale node_modules items across one or more roots, all judged against the same cutoff;
// items stay in the order found.
class StaleWalk {
 public:
  explicit StaleWalk(std::chrono::system_clock::time_point cutoff) : cutoff_(cutoff) {}

  void walk_root(const std::string& root) {
    // A root that does not exist, or a link pointing nowhere, is skipped quietly before any folder
    // is opened.
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return;
    const int fd = open_dir_keep_atime(AT_FDCWD, root.c_str(), true);  // a linked root is followed
    if (fd >= 0) walk(fd, root, 0);
  }

  // Moves the collected items out, leaving the walk empty; call it after every walk_root.
  std::vector<CacheItem> take_items() { return std::move(items_); }

 private:
  // Lists the folder at `depth` (taking ownership of `fd`); its entries are at depth + 1.
  void walk(int fd, const std::string& path, int depth) {
    // On success the DIR owns the descriptor and closedir releases both; on failure the descriptor
    // is closed here so it does not leak.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    // Children are stat'ed and opened relative to this open folder, so each step resolves one name
    // within the folder already opened.
    const int dfd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      // Hidden entries (and "." and "..") are never looked at or entered.
      if (name[0] == '.') continue;
      // DT_DIR is reported only for real folders, so a link (DT_LNK) counts as a file here,
      // whatever it points to.
      bool is_dir = entry->d_type == DT_DIR;
      // Some filesystems leave d_type unknown; fstatat without following links then decides, again
      // treating a link as no folder.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;  // files, and links even when named node_modules
      // A root given with a trailing slash would otherwise produce a doubled "//" in child paths.
      const std::string child = path + (path.ends_with('/') ? "" : "/") + name;
      if (std::strcmp(name, "node_modules") == 0) {
        examine(child);  // never entered: nested node_modules belong to this one
        continue;
      }
      // Only non-node_modules folders are limited by depth; a folder at depth 4 is listed, but its
      // subfolders at depth 5 are not entered.
      if (depth + 1 >= kStaleWalkDepth) continue;
      // A folder that cannot be opened is skipped without a report; the rest of the listing goes
      // on.
      const int child_fd = open_dir_keep_atime(dfd, name, false);
      if (child_fd >= 0) walk(child_fd, child, depth + 1);
    }
    ::closedir(dir);
  }

  void examine(const std::string& path) {
    // The canonical path is the one checked, measured and reported, so items point at the real
    // folder even under a linked root.
    auto canonical = canonicalize_item_path(path);
    if (!canonical) return;
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // The entry is dropped when its resolved path no longer ends in a folder named node_modules.
    if (canonical->filename() != "node_modules") return;
    // Last use is the access time; the modification time serves only when the access time is out
    // of the clock's range.
    auto last_use = to_time_point(st.st_atim);
    if (!last_use) last_use = to_time_point(st.st_mtim);
    if (!last_use || *last_use >= cutoff_) return;
    // Measured only once known to be stale; the measure leaves the access time alone, so the
    // next scan still sees the folder as unused.
    const std::uint64_t size = cache_dir_size(canonical->string());
    // Inclusive threshold: exactly 20 MiB (20971520 bytes) is reported, one byte less is not.
    if (size < kStaleNodeModulesThreshold) return;

    const std::string text = utf8_lossy(canonical->string());
    CacheItem item;
    // Numbered by the count of items found so far, so ids run 0, 1, 2 in discovery order across
    // all roots of one walk.
    item.id = "stale-node-modules-" + std::to_string(items_.size());
    item.category = CacheCategory::Npm;
    item.label_key = "cache.item.staleNodeModules";
    item.description_key = "cache.desc.staleNodeModules";
    item.description_params = {{"path", text}};
    item.path = text;
    item.size_bytes = size;
    item.safety = CacheSafety::Low;
    item.default_select = false;
    item.recover_hint = "删除后需要在对应项目里重新 npm install / pnpm install";
    item.canonical_path_snapshot = *canonical;
    // The shown path may have lost bytes to the text conversion; the pin keeps them.
    item.pin = pin_cleanable_path(*canonical);
    // The owner is recorded from the stat of the canonical path that was just measured.
    item.owner_uid_snapshot = st.st_uid;
    item.clean_kind = CacheCleanKind::StaleNodeModules;
    items_.push_back(std::move(item));
  }

  std::chrono::system_clock::time_point cutoff_;
  std::vector<CacheItem> items_;
};

}  // namespace

// Case-sensitive: a substring match on `contains`, then a prefix match on `starts_with`.
// "org.pipewire" is skipped because it contains "pip", and "com.apple.Safari.SafeBrowsing" by its
// prefix.
bool user_cache_skipped(std::string_view name) {
  for (auto part : user_cache_skip_lists.contains) {
    if (name.find(part) != std::string_view::npos) return true;
  }
  for (auto prefix : user_cache_skip_lists.starts_with) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Hidden names and plain files are returned like folders; only "." and "..", skipped names and
// removal leftovers are passed over. readdir yielding null ends the listing, whether at the end or
// on an error.
std::optional<std::string> next_user_cache_entry(DIR* caches) {
  while (const dirent* entry = ::readdir(caches)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A removal that was stopped midway: ours, finished by the next clean, never a cache.
    if (user_cache_skipped(name) || is_removal_leftover_name(name)) continue;
    return std::string(name);
  }
  return std::nullopt;
}

std::vector<std::string> running_app_names(const std::vector<ProcessInfo>& processes) {
  std::vector<std::string> names;
  for (const auto& p : processes) {
    // A process counts as an application only when its executable path holds ".app/Contents/";
    // processes without a known executable are ignored, and no user filter applies.
    if (p.exe && p.exe->find(".app/Contents/") != std::string::npos) names.push_back(to_lower_unicode(p.name));
  }
  return names;
}

// For "/opt/jetbrains/idea/jbr/bin/java" named "java", the set gains "java", "opt", "jetbrains",
// "idea", "jbr" and "bin"; relative_path drops the leading "/" so no empty root name is added.
std::set<std::string> running_program_names(const std::vector<ProcessInfo>& processes, std::uint32_t uid) {
  std::set<std::string> names;
  for (const auto& p : processes) {
    if (p.uid != uid) continue;
    if (!p.name.empty()) names.insert(to_lower_unicode(p.name));
    if (!p.exe) continue;
    for (const auto& folder : fs::path(*p.exe).parent_path().relative_path()) {
      if (!folder.empty()) names.insert(to_lower_unicode(folder.string()));
    }
  }
  return names;
}

std::vector<std::string> user_cache_roots(const std::string& home) {
  std::vector<std::string> roots;
  // ~/Library/Caches comes first, so it wins when both roots name the same folder.
  for (std::string root : {join_home(home, "Library/Caches"), user_folders(home).cache_root}) {
    if (!path_exists(root)) continue;
    const auto canonical = canonicalize_item_path(root);
    // A root whose own canonical path cannot be found is never treated as listed; the roots
    // already kept are compared by their canonical path, or by their raw text when that fails.
    const bool listed = std::any_of(roots.begin(), roots.end(), [&](const std::string& other) {
      return canonical && same_path(*canonical, canonicalize_item_path(other).value_or(other));
    });
    if (!listed) roots.push_back(std::move(root));
  }
  return roots;
}

std::vector<CacheItem> scan_user_caches(const std::string& home, const CacheScanEnv& env) {
  const auto roots = user_cache_roots(home);
  if (roots.empty()) return {};
  // Without a process source, nothing is marked as running.
  const auto processes = env.process_rows ? env.process_rows() : std::vector<ProcessInfo>{};
  const auto apps = running_app_names(processes);
  const auto programs = running_program_names(processes, static_cast<std::uint32_t>(::geteuid()));

  // Paths are collected first so the slow measuring can run in parallel; each task writes only its
  // own slot of `sizes`.
  std::vector<std::string> paths;  // every listed entry, root by root in listing order
  for (const auto& root : roots) {
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr) continue;
    while (auto name = next_user_cache_entry(dir)) paths.push_back(join_home(root, *name));
    ::closedir(dir);
  }

  std::vector<std::uint64_t> sizes(paths.size());
  tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t i) { sizes[i] = cache_dir_size(paths[i]); });

  std::vector<CacheItem> items;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (sizes[i] < kUserCacheThreshold) continue;
    const std::string name = utf8_lossy(fs::path(paths[i]).filename().string());
    // Application names match as substrings of the folder name, whose case is kept: "slack" is in
    // "com.tinyspeck.slackmacgap", but "music" is not in "com.apple.Music". Program names must
    // equal the whole lower-cased folder name.
    const bool running =
        std::any_of(apps.begin(), apps.end(), [&](const std::string& app) { return name.find(app) != std::string::npos; }) ||
        programs.contains(to_lower_unicode(name));
    CacheItem item;
    item.id = "app-cache-" + name;
    item.category = CacheCategory::System;
    item.label_key = running ? "cache.item.appCacheRunning" : "cache.item.appCache";
    item.label_params = {{"app", app_part(name)}};
    item.description_key = description_for(name);
    item.path = utf8_lossy(paths[i]);
    // The shown path may have lost bytes to the text conversion; the pin keeps them.
    item.pin = pin_cleanable_path(paths[i]);
    item.size_bytes = sizes[i];
    item.safety = running ? CacheSafety::Low : CacheSafety::Safe;
    item.default_select = !running;
    item.recover_hint = "应用下次打开会自动重建缓存";
    item.clean_kind = CacheCleanKind::System;
    items.push_back(std::move(item));
  }
  // Largest first; the stable sort keeps equal sizes in listing order, root by root, before the
  // list is cut to twenty.
  std::stable_sort(items.begin(), items.end(),
                   [](const CacheItem& a, const CacheItem& b) { return a.size_bytes > b.size_bytes; });
  if (items.size() > kUserCacheLimit) items.resize(kUserCacheLimit);
  return items;
}

std::vector<CacheItem> scan_app_logs(const std::string& home) {
  // Preselected for cleaning, unlike the Trash.
  const auto size = size_from(join_home(home, "Library/Logs"), kLogsThreshold);
  if (!size) return {};
  return {system_item("system-app-logs", "appLogs", "~/Library/Logs", *size, true,
                      "日志会在应用运行时自动重新生成")};
}

std::vector<CacheItem> scan_crash_reports(const std::string& home) {
  // Both folders count; the first is the one that is cleaned.
  const std::uint64_t size = saturating_add(cache_dir_size(join_home(home, "Library/Logs/DiagnosticReports")),
                                            cache_dir_size(join_home(home, "Library/Application Support/CrashReporter")));
  // The 1 MiB threshold applies to the sum of both folders; saturating_add keeps the sum in range.
  if (size < kCrashReportsThreshold) return {};
  return {system_item("system-crash-reports", "crashReports", "~/Library/Logs/DiagnosticReports", size, true,
                      "崩溃报告删除后不影响任何功能")};
}

std::vector<CacheItem> scan_trash(const std::string& home) {
  // The items are what can be freed; the item names the Trash itself, which the cleaner empties.
  const std::string trash = user_folders(home).trash;
  // Measures the folder of trashed items, while the item's path is the Trash shown in ~ form; not
  // preselected.
  const auto size = size_from(trash_items_dir(trash), kTrashThreshold);
  if (!size) return {};
  return {system_item("system-trash", "trash", tilde_form(trash, home), *size, false,
                      "清空后无法恢复，请确认废纸篓中没有需要的文件")};
}

std::vector<CacheItem> scan_stale_node_modules(const std::string& home) {
  // One cutoff for the whole scan; roots are walked in project_root_names order, which fixes the
  // item numbering.
  StaleWalk walk(std::chrono::system_clock::now() - kStaleAge);
  for (auto name : project_root_names) walk.walk_root(join_home(home, name));
  return walk.take_items();
}

}  // namespace tidora
