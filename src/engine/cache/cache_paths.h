// The allow-list that stands between the cache cleaner and a deletion.
#pragma once

#include <array>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/pinned_fs.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kPathNotWhitelisted{"path_not_whitelisted"};
inline constexpr ErrorCode kPreDeleteRecheckFailed{"pre_delete_recheck_failed"};
inline constexpr ErrorCode kRefuseSymlinkAncestor{"refuse_symlink_ancestor"};
inline constexpr ErrorCode kRefuseMount{"refuse_mount"};
}  // namespace codes

// Never deleted, compared as exact text with the canonical path.
inline constexpr std::array<std::string_view, 10> protected_system_paths = {
    "/", "/usr", "/etc", "/var", "/bin", "/sbin", "/System", "/Library", "/Applications", "/private",
};

// The folders below the home folder that hold the user's projects.
inline constexpr std::array<std::string_view, 10> project_root_names = {
    "Projects", "Code", "Developer", "workspace", "repos", "Repos", "git", "src", "Desktop", "Documents",
};

// The roots below which deletion is allowed (home = home_dir_or_root), in order. The Trash, the
// pnpm store and the user cache root are where user_folders places them.
std::vector<std::filesystem::path> allowed_clean_roots(const std::filesystem::path& home);

// At or below <home>/<name> for one of project_root_names.
bool is_under_project_root(const std::filesystem::path& path);

// The allow-list: the canonical path is neither a protected system path nor the home folder,
// and lies at or below one of allowed_clean_roots (each canonicalized when possible).
bool is_path_allowed(const std::filesystem::path& path);
// The same for a path that is canonical already.
bool is_canonical_path_allowed(const std::filesystem::path& canonical);

// The final check of a deletion, at the last moment before the path is moved or removed: the
// allow-list on the path canonicalized anew, or a node_modules folder whose parent lies under
// a project root. A link swapped in after the item's re-check is caught here.
bool final_check_allows(const std::filesystem::path& path);

// Pins an item's path as a scan finds it: its canonical form under the first allowed root that
// holds it (or, for a node_modules folder, under its project root). None when the path cannot be
// resolved or lies under no such root.
std::optional<PinnedPath> pin_cleanable_path(const std::filesystem::path& path);

// Whether the walk to a pinned object refused it (a link on the way, another object now, or a
// mount at or below it).
bool is_pin_refusal(const IoError& error);
// The refusal of a pinned object that is not the one the scan saw: "refuse_symlink_ancestor" for
// a link on the way, "refuse_mount" naming the mount point for a mount at or below the object,
// "pre_delete_recheck_failed" naming the path otherwise; all carry "path".
UserError pin_refusal_error(const IoError& error, const std::string& path);

UserError user_error_with_path(ErrorCode code, std::string message, const std::filesystem::path& path);
// "path_not_whitelisted" / "路径不在白名单内，拒绝删除: <path>" with the param "path".
UserError path_not_whitelisted_error(const std::filesystem::path& path);

}  // namespace tidora
