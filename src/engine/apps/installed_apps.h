// Installed application bundles: listing, measuring, the ten-minute cache and the snapshot the
// uninstaller works from.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/guarded.h"
#include "core/json_fwd.h"
#include "engine/apps/app_bundles.h"
#include "engine/apps/app_types.h"
#include "engine/apps/desktop_apps.h"

namespace tidora {

class ProcessTable;

// Bundle identifiers of the applications that ship with the system (compared exactly).
extern const std::array<std::string_view, 33> system_app_bundle_ids;
bool is_system_app_bundle_id(std::string_view bundle_id);

// The size measure of cache folders: st_size of every regular file at or below `path`, links
// below it neither followed nor counted. Missing: 0; a regular file: its own size.
std::uint64_t path_size_bytes(const std::string& path);

// The entries named "*.app" (exact case) at the top level of each folder, folders in order and
// each in listing order. Folders are read in parallel; an unreadable folder gives none.
std::vector<std::string> list_app_bundles(std::span<const std::string> folders);

// One bundle, measured and rendered: is_running false, no selection key.
InstalledApp scan_installed_app(const std::string& bundle_path, const std::optional<std::string>& temp_dir,
                                const AppBundleReader& bundles);
// scan_installed_app of every bundle on the data-parallel pool, results in input order.
std::vector<InstalledApp> scan_installed_app_bundles(std::span<const std::string> bundle_paths,
                                                     const std::optional<std::string>& temp_dir,
                                                     const AppBundleReader& bundles);

// "/Applications", then <home>/Applications when it exists.
std::vector<std::string> installed_app_folders();
// Each folder followed by the byte 0x1F.
std::string installed_apps_cache_key(std::span<const std::string> folders);

// Readings of a clock that keeps counting forward while the machine runs and stops while it
// sleeps.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds monotonic_now();

// Measured bundles, kept for up to ten minutes per folder list. Entries are stored with
// is_running false and empty selection keys.
class InstalledAppsCache {
 public:
  // A fill is reused while at most this many whole seconds have passed.
  static constexpr std::int64_t kMaxAgeSecs = 599;

  explicit InstalledAppsCache(MonotonicClock clock = monotonic_now);

  // The cached list for `key` when fresh; otherwise `scan()`, stored with the time it finished.
  // The lock is never held while scanning. A poisoned lock is a miss whose result is not kept.
  std::vector<InstalledApp> get_or_scan(const std::string& key,
                                        const std::function<std::vector<InstalledApp>()>& scan);

  // Drops the applications at these paths from the kept list at once (they were moved to the
  // Trash); the rest stays as long as it would have.
  void forget(const std::vector<std::string>& bundle_paths);

  // Marks the slot as broken, as a holder failing inside would.
  void poison() { slot_.poison(); }

 private:
  struct Slot {
    bool filled = false;
    std::string key;
    std::chrono::nanoseconds filled_at{0};
    std::vector<InstalledApp> apps;
  };
  MonotonicClock clock_;
  Guarded<Slot> slot_;
};

// The process-wide cache.
InstalledAppsCache& installed_apps_cache();

// Identifiers of the bundles that contain the executable of any running process, whatever its
// user. A bundle without a readable Info.plist adds nothing.
std::unordered_set<std::string> running_bundle_ids(const ProcessTable& table, const AppBundleReader& bundles);

// Largest first; equal sizes by path, bytewise. Stable.
void sort_installed_apps(std::vector<InstalledApp>& apps);

// Everything the installed-applications scan works with; the system setup reads the real
// folders, temporary folder and bundles, and uses the process-wide cache.
struct InstalledAppsSetup {
  std::vector<std::string> folders;
  std::optional<std::string> temp_dir;  // none: no icons
  AppBundleReader bundles;
  InstalledAppsCache* cache = nullptr;
  // Desktop entries and AppImages; none: bundles only.
  std::optional<DesktopAppPlaces> desktop;
  // GIO_LAUNCHED_DESKTOP_FILE of one of the user's processes, when it can be read.
  std::function<std::optional<std::string>(std::uint32_t pid)> launched_entry;
};

// The folders of installed_app_folders, the user's temporary folder, the product's bundle
// reader, the desktop's places and the process-wide cache. Build it per scan: the user's Applications folder may have
// appeared or gone since the last one.
InstalledAppsSetup system_installed_apps_setup();

// The desktop programs of `places`, measured and drawn on the data-parallel pool, in found order.
std::vector<InstalledApp> scan_desktop_apps(const DesktopAppPlaces& places);

// Per process of the table, in its order: the entry `launched_entry` names for the effective
// user's processes, none for the others.
std::vector<std::optional<std::string>> launched_entries(
    const ProcessTable& table, const std::function<std::optional<std::string>(std::uint32_t pid)>& launched_entry);

// Whether any process runs the desktop program: its executable as desktop_app_runs says (any
// user), or the entry `launched` (launched_entries of the same table) gives for it.
bool desktop_app_is_running(const AppProcessMatch& match, const ProcessTable& table,
                            const std::vector<std::optional<std::string>>& launched);

// The sorted list with fresh is_running values (cached measurements reused when fresh).
std::vector<InstalledApp> list_installed_apps(const ProcessTable& table, const InstalledAppsSetup& setup);

Json installed_app_to_json(const InstalledApp& app);

}  // namespace tidora
