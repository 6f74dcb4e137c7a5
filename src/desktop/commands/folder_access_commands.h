// The folder-access commands of the page: grant a folder through the picker, list and revoke
// grants, and report what the program can read.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/folder_grants.h"
#include "core/json_fwd.h"
#include "desktop/app_config.h"
#include "desktop/commands/folder_picker.h"
#include "desktop/main_thread.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kFolderAccessPanelFailed{"folder_access_panel_failed"};
inline constexpr ErrorCode kFolderAccessBookmarkFailed{"folder_access_bookmark_failed"};
inline constexpr ErrorCode kFolderAccessStoreFailed{"folder_access_store_failed"};
}  // namespace codes

struct FolderAccessTarget {
  std::string_view key;
  std::string relative_path;    // below the home folder (absolute when the folder lies elsewhere)
  std::string_view reason_key;  // the page's text key
};

// The six targets, in the order the page lists them; the Trash is where user_folders puts it.
std::vector<FolderAccessTarget> folder_access_targets();

// One row of `list_folder_access`.
struct FolderAccessStatus {
  std::string key;
  std::string relative_path;
  std::string reason_key;
  bool granted = false;
  std::optional<std::string> granted_path;
  friend bool operator==(const FolderAccessStatus&, const FolderAccessStatus&) = default;
};
Json folder_access_status_to_json(const FolderAccessStatus& status);
Json folder_access_list_to_json(const std::vector<FolderAccessStatus>& rows);

// The reply of `get_fda_status`.
struct FdaStatus {
  bool user_cache = false;
  bool system_dirs = false;
  bool home_redirected = false;
  std::string flavor{kBuildFlavor};
  friend bool operator==(const FdaStatus&, const FdaStatus&) = default;
};
Json fda_status_to_json(const FdaStatus& status);

// The system folders whose listing `get_fda_status` tries, in order: what a cleaner reads of
// the system's own configuration, caches and shared data here.
inline constexpr std::array<std::string_view, 3> kFdaSystemDirs = {"/etc", "/var/cache", "/usr/share"};

// Whether a folder's listing can be opened (only opened, never read).
bool can_open_listing(const std::string& path);
// The same as a seam: root lists everything, so tests answer for the folders themselves.
using ListingProbe = std::function<bool(const std::string&)>;

// The current user's home folder from the password database only (HOME is never read).
std::optional<std::string> real_home_dir();
// Whether `home` lies in an application container below `real`: a different path that starts
// with `real` and has the components "Library", "Containers", <not "Containers"> in a row.
bool home_in_container(std::string_view home, std::string_view real);

// `grant_folder_access`: shows the picker on the main thread (this thread waits for its answer)
// and stores a grant for the chosen folder under `target_key`. True when stored, false when
// the user cancelled. The prompt must hold no NUL (the argument reader refuses one). Never call
// it on the main thread itself: it would wait for a job that cannot run.
Result<bool> grant_folder_access(std::string_view target_key, const std::string& prompt,
                                 MainThread& main_thread, FolderPicker& picker);
// `list_folder_access`: one row per target, in table order. Never fails.
std::vector<FolderAccessStatus> list_folder_access();
// Forgets every grant of `target_key` and rewrites the file (also when nothing was dropped);
// gives the remaining grants or the save's text.
std::expected<std::vector<Grant>, std::string> remove_grant(std::string_view target_key);
// `revoke_folder_access`.
Status revoke_folder_access(std::string_view target_key);
// `get_fda_status`. "userCache": the user cache root (user_folders) of the password database's
// home can be listed; a root not made yet counts when its nearest existing parent can be.
// "systemDirs": every one of kFdaSystemDirs can be listed, tried in order. Never fails.
FdaStatus get_fda_status(const ListingProbe& can_list = can_open_listing);

}  // namespace tidora
