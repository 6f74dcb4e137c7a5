/*
 * Lists installed applications: it finds the ".app" entries in the application folders and reads
 * each bundle's Info.plist through an AppBundleReader for its name, identifier and icon. It also
 * measures each bundle's size on disk and can add desktop programs from DesktopAppPlaces. The
 * measured list is kept in one process-wide InstalledAppsCache slot keyed by the scanned places.
 * Running state is recomputed from the process table on every call and the list is re-sorted each
 * time, because the cache stores it unsorted. forget drops uninstalled bundles from the cache, and
 * installed_app_to_json renders one entry.
 */
#include "engine/apps/installed_apps.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <tbb/parallel_for.h>

#include "core/home.h"
#include "core/json.h"
#include "core/unicode.h"
#include "engine/dir_size.h"
#include "engine/paths.h"
#include "platform/process_table.h"
#include "platform/temp_dir.h"

namespace tidora {

// is_system_app_bundle_id compares these byte for byte, so case variants that must match are
// listed separately, as with the two systempreferences spellings.
const std::array<std::string_view, 33> system_app_bundle_ids = {
    "com.apple.finder",         "com.apple.Safari",          "com.apple.AppStore",
    "com.apple.systempreferences", "com.apple.SystemPreferences", "com.apple.Terminal",
    "com.apple.mail",           "com.apple.iCal",            "com.apple.AddressBook",
    "com.apple.Photos",         "com.apple.iWork.Keynote",   "com.apple.iWork.Pages",
    "com.apple.iWork.Numbers",  "com.apple.FaceTime",        "com.apple.MobileSMS",
    "com.apple.Music",          "com.apple.TV",              "com.apple.Podcasts",
    "com.apple.Maps",           "com.apple.Notes",           "com.apple.reminders",
    "com.apple.stocks",         "com.apple.weather",         "com.apple.calculator",
    "com.apple.Preview",        "com.apple.TextEdit",        "com.apple.ActivityMonitor",
    "com.apple.DiskUtility",    "com.apple.Console",         "com.apple.Automator",
    "com.apple.ScriptEditor2",  "com.apple.ScreenSharing",   "com.apple.keychainaccess",
};

namespace {

// Name used when the bundle path has an empty stem and the Info.plist gives no name.
constexpr std::string_view kUnknownAppName = "未知应用";

// Takes an entry when std::filesystem sees the extension ".app", whatever its file type, so a
// plain file counts too. "Foo.APP", ".app" (a dot-name with no extension) and "." or ".." are
// skipped. Results come in readdir order, and a folder that cannot be opened gives an empty list.
std::vector<std::string> app_bundles_in(const std::string& folder) {
  std::vector<std::string> found;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::filesystem::path name(entry->d_name);
    if (name.extension() != ".app") continue;
    std::string path = folder;
    // Adds a separator only when missing: "/Applications" and "Foo.app" give
    // "/Applications/Foo.app", and "/x/" is not doubled.
    if (path.empty() || path.back() != '/') path += '/';
    path += entry->d_name;
    found.push_back(utf8_lossy(path));
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// Linear search over the 33 identifiers; an empty string never matches.
bool is_system_app_bundle_id(std::string_view bundle_id) {
  return std::find(system_app_bundle_ids.begin(), system_app_bundle_ids.end(), bundle_id) !=
         system_app_bundle_ids.end();
}

// Uses the same measure as cache folders, so sizes are comparable across the two.
std::uint64_t path_size_bytes(const std::string& path) { return cache_dir_size(path); }

// Each task writes only its own index of per_folder, so there is no shared write. Concatenating
// after the parallel loop keeps folder order even though folders finish in any order.
std::vector<std::string> list_app_bundles(std::span<const std::string> folders) {
  std::vector<std::vector<std::string>> per_folder(folders.size());
  tbb::parallel_for(std::size_t{0}, folders.size(),
                    [&](std::size_t i) { per_folder[i] = app_bundles_in(folders[i]); });
  std::vector<std::string> all;
  for (auto& bundles : per_folder) {
    std::move(bundles.begin(), bundles.end(), std::back_inserter(all));
  }
  return all;
}

// With no Info.plist, info stays default-constructed, so the name falls back to the stem and the
// identifier stays empty. For example, "/Applications/Foo.app" without a name gives "Foo".
InstalledApp scan_installed_app(const std::string& bundle_path, const std::optional<std::string>& temp_dir,
                                const AppBundleReader& bundles) {
  const std::string info_plist = bundle_info_plist_path(bundle_path);
  BundleInfo info;
  if (path_exists(info_plist)) info = bundles.read_info(info_plist);

  InstalledApp app;
  app.bundle_path = bundle_path;
  // An empty name is treated like a missing one.
  if (info.name && !info.name->empty()) {
    app.name = *info.name;
  } else {
    const std::string stem = std::filesystem::path(bundle_path).stem().string();
    app.name = stem.empty() ? std::string(kUnknownAppName) : utf8_lossy(stem);
  }
  // Without a temporary folder the reader's icon call is skipped entirely and icon_base64 stays
  // empty.
  if (temp_dir) app.icon_base64 = bundles.app_icon(bundle_path, info_plist, *temp_dir);
  app.bundle_size_bytes = path_size_bytes(bundle_path);
  // A bundle without an identifier is never a system app.
  app.is_system = info.bundle_id && is_system_app_bundle_id(*info.bundle_id);
  app.bundle_id = info.bundle_id.value_or("");
  app.pin = pin_in_folder(bundle_path);
  return app;
}

// apps is sized first so each task assigns its own slot, and results stay in input order. The same
// reader is used by all tasks at once.
std::vector<InstalledApp> scan_installed_app_bundles(std::span<const std::string> bundle_paths,
                                                     const std::optional<std::string>& temp_dir,
                                                     const AppBundleReader& bundles) {
  std::vector<InstalledApp> apps(bundle_paths.size());
  tbb::parallel_for(std::size_t{0}, bundle_paths.size(), [&](std::size_t i) {
    apps[i] = scan_installed_app(bundle_paths[i], temp_dir, bundles);
  });
  return apps;
}

// "/Applications" is always listed without checking it exists. The home folder is added only if
// present at call time, which changes the cache key when it appears.
std::vector<std::string> installed_app_folders() {
  std::vector<std::string> folders{"/Applications"};
  if (auto home = user_home_dir()) {
    std::string user_apps = *home;
    if (user_apps.back() != '/') user_apps += '/';
    user_apps += "Applications";
    if (path_exists(user_apps)) folders.push_back(std::move(user_apps));
  }
  return folders;
}

InstalledAppsSetup system_installed_apps_setup() {
  InstalledAppsSetup setup;
  setup.folders = installed_app_folders();
  // Without a private temporary folder icons are left out rather than written elsewhere.
  if (auto temp = user_temp_dir()) setup.temp_dir = std::move(*temp);
  setup.bundles = system_app_bundle_reader();
  setup.cache = &installed_apps_cache();
  setup.desktop = system_desktop_app_places();
  setup.launched_entry = launched_desktop_entry;
  return setup;
}

std::vector<InstalledApp> scan_desktop_apps(const DesktopAppPlaces& places) {
  const auto found = find_desktop_apps(places);
  std::vector<InstalledApp> apps(found.size());
  tbb::parallel_for(std::size_t{0}, found.size(),
                    [&](std::size_t i) { apps[i] = installed_desktop_app(found[i], places); });
  return apps;
}

// A separator follows every folder, so {"ab"} gives "ab\x1F" while {"a","b"} gives "a\x1Fb\x1F",
// and the two keys never collide.
std::string installed_apps_cache_key(std::span<const std::string> folders) {
  std::string key;
  for (const auto& folder : folders) {
    key += folder;
    key += '\x1F';
  }
  return key;
}

std::chrono::nanoseconds monotonic_now() {
  // CLOCK_MONOTONIC does not advance while the machine is suspended.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds and nanoseconds are summed into one nanosecond count.
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

InstalledAppsCache::InstalledAppsCache(MonotonicClock clock) : clock_(std::move(clock)) {}

// The clock is read before locking. A poisoned slot yields no guard, which marks the call unusable
// so its scan is returned but not stored. A hit needs a filled slot, an equal key and a clock not
// behind filled_at. A backwards step counts as a miss.
std::vector<InstalledApp> InstalledAppsCache::get_or_scan(const std::string& key,
                                                          const std::function<std::vector<InstalledApp>()>& scan) {
  const auto now = clock_();
  bool usable = true;
  {
    auto slot = slot_.lock();
    if (!slot) {
      usable = false;
    } else if ((*slot)->filled && (*slot)->key == key && now >= (*slot)->filled_at) {
      // Age is truncated to whole seconds. 599.999 s becomes 599, which is still fresh; 600 s is
      // stale.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - (*slot)->filled_at);
      if (age.count() <= kMaxAgeSecs) return (*slot)->apps;
    }
  }
  // The scan runs with no lock held, so concurrent callers may both scan, and the later store
  // replaces the earlier one.
  std::vector<InstalledApp> apps = scan();
  // filled_at is read after the scan, so freshness counts from when measuring finished. The slot
  // is only written if it was not poisoned at the first check and can still be locked.
  if (usable) {
    if (auto slot = slot_.lock()) {
      (*slot)->filled = true;
      (*slot)->key = key;
      (*slot)->filled_at = clock_();
      (*slot)->apps = apps;
    }
  }
  return apps;
}

// filled_at is left alone, so the remaining entries expire on their original schedule. A poisoned
// slot is left untouched.
void InstalledAppsCache::forget(const std::vector<std::string>& bundle_paths) {
  auto slot = slot_.lock();
  if (!slot) return;
  auto& apps = (*slot)->apps;
  std::erase_if(apps, [&](const InstalledApp& app) {
    return std::find(bundle_paths.begin(), bundle_paths.end(), app.bundle_path) != bundle_paths.end();
  });
}

// A function-local static, constructed once on first use with the monotonic_now default clock.
InstalledAppsCache& installed_apps_cache() {
  static InstalledAppsCache cache;
  return cache;
}

// Every process is checked regardless of user. Processes without an executable path, outside a
// bundle or whose bundle lacks an Info.plist are skipped, and repeated identifiers collapse in the
// set.
std::unordered_set<std::string> running_bundle_ids(const ProcessTable& table, const AppBundleReader& bundles) {
  std::unordered_set<std::string> ids;
  for (const auto& process : table.processes()) {
    if (!process.exe) continue;
    const auto bundle = bundles.enclosing_bundle(*process.exe);
    if (!bundle) continue;
    const std::string info_plist = bundle_info_plist_path(*bundle);
    if (!path_exists(info_plist)) continue;
    if (auto id = bundles.read_info(info_plist).bundle_id) ids.insert(std::move(*id));
  }
  return ids;
}

void sort_installed_apps(std::vector<InstalledApp>& apps) {
  std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
    // Sizes are compared descending. Equal sizes fall back to path, so "/a/Same.app" precedes
    // "/b/Same.app".
    if (a.bundle_size_bytes != b.bundle_size_bytes) return a.bundle_size_bytes > b.bundle_size_bytes;
    return a.bundle_path < b.bundle_path;  // char_traits<char> compares bytes as unsigned
  });
}

// The result always has one slot per process, even when launched_entry is empty. Only processes of
// the effective user are queried, since other users' environments are not read.
std::vector<std::optional<std::string>> launched_entries(
    const ProcessTable& table, const std::function<std::optional<std::string>(std::uint32_t pid)>& launched_entry) {
  const std::uint32_t euid = ::geteuid();
  std::vector<std::optional<std::string>> out(table.processes().size());
  if (!launched_entry) return out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& process = table.processes()[i];
    if (process.uid == euid) out[i] = launched_entry(process.pid);
  }
  return out;
}

bool desktop_app_is_running(const AppProcessMatch& match, const ProcessTable& table,
                            const std::vector<std::optional<std::string>>& launched) {
  const auto& processes = table.processes();
  for (std::size_t i = 0; i < processes.size(); ++i) {
    // An index past the end of launched is treated as no entry, and a missing executable is passed
    // as "".
    const auto& entry = i < launched.size() ? launched[i] : std::nullopt;
    if (desktop_app_runs(match, processes[i].exe.value_or(""), entry)) return true;
  }
  return false;
}

std::vector<InstalledApp> list_installed_apps(const ProcessTable& table, const InstalledAppsSetup& setup) {
  // Running identifiers are gathered before the cache lookup, so they reflect the current table
  // even on a hit.
  const auto running = running_bundle_ids(table, setup.bundles);
  auto measure = [&] {
    const auto bundles = list_app_bundles(setup.folders);
    auto apps = scan_installed_app_bundles(bundles, setup.temp_dir, setup.bundles);
    if (setup.desktop) {
      auto desktop = scan_desktop_apps(*setup.desktop);
      std::move(desktop.begin(), desktop.end(), std::back_inserter(apps));
    }
    return apps;
  };
  // The desktop user entries, system entries and AppImage folders are appended after the folders,
  // so changing any place yields a different key and a fresh scan.
  std::vector<std::string> key_parts = setup.folders;
  if (setup.desktop) {
    key_parts.push_back(setup.desktop->user_entries);
    key_parts.insert(key_parts.end(), setup.desktop->system_entries.begin(), setup.desktop->system_entries.end());
    key_parts.insert(key_parts.end(), setup.desktop->appimage_folders.begin(), setup.desktop->appimage_folders.end());
  }
  // Without a cache every call measures again.
  std::vector<InstalledApp> apps = setup.cache != nullptr
                                       ? setup.cache->get_or_scan(installed_apps_cache_key(key_parts), measure)
                                       : measure();
  // Each of the user's processes' environment is read once per scan, and only when needed.
  const bool any_entry = std::any_of(apps.begin(), apps.end(), [](const InstalledApp& a) { return a.match.has_value(); });
  const auto launched = any_entry ? launched_entries(table, setup.launched_entry) : std::vector<std::optional<std::string>>{};
  // Desktop programs use their match rule. Bundles are running only with a non-empty identifier
  // found in the running set.
  for (auto& app : apps) {
    app.is_running = app.match ? desktop_app_is_running(*app.match, table, launched)
                               : !app.bundle_id.empty() && running.contains(app.bundle_id);
  }
  // Sorting happens here and not in measure, so cached lists are re-sorted on every call.
  sort_installed_apps(apps);
  return apps;
}

Json installed_app_to_json(const InstalledApp& app) {
  Json out = Json::object();
  out["bundle_path"] = app.bundle_path;
  out["name"] = app.name;
  out["bundle_id"] = app.bundle_id;
  // A missing icon becomes JSON null rather than an empty string.
  out["icon_base64"] = app.icon_base64 ? Json(*app.icon_base64) : Json(nullptr);
  out["bundle_size_bytes"] = app.bundle_size_bytes;
  out["is_system"] = app.is_system;
  out["is_running"] = app.is_running;
  out["estimated_residue_bytes"] = app.estimated_residue_bytes;
  out["selection_key"] = app.selection_key;
  return out;
}

}  // namespace tidora
