// Path checks that stand between the cache cleaner and a deletion.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kPathNotWhitelisted{"path_not_whitelisted"};
}  // namespace codes

// Never deleted, compared as exact text with the canonical path.
inline constexpr std::array<std::string_view, 10> protected_system_paths = {
    "/", "/usr", "/etc", "/var", "/bin", "/sbin", "/System", "/Library", "/Applications", "/private",
};

// The folders below the home folder that hold the user's projects.
inline constexpr std::array<std::string_view, 10> project_root_names = {
    "Projects", "Code", "Developer", "workspace", "repos", "Repos", "git", "src", "Desktop", "Documents",
};

// The roots below which deletion is allowed (home = home_dir_or_root), in order.
std::vector<std::filesystem::path> allowed_clean_roots(const std::filesystem::path& home);

// "~" alone is the home folder, "~/rest" is below it; anything else is a path as written.
std::filesystem::path expand_tilde(std::string_view text);

// Probes; each fails with the I/O error.
IoResult<bool> path_is_symlink(const std::filesystem::path& path);  // its own type
IoResult<bool> path_is_dir(const std::filesystem::path& path);      // links followed
IoResult<std::filesystem::path> canonicalize_item_path(const std::filesystem::path& path);
IoResult<std::uint32_t> owner_uid(const std::filesystem::path& path);  // links followed

// Equal as text, or component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// `path`'s components begin with all of `root`'s (the root itself counts). Never a text prefix:
// ~/.npmrc is not below ~/.npm.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// At or below <home>/<name> for one of project_root_names.
bool is_under_project_root(const std::filesystem::path& path);

// The allow-list: the canonical path is neither a protected system path nor the home folder,
// and lies at or below one of allowed_clean_roots (each canonicalized when possible).
bool is_path_allowed(const std::filesystem::path& path);

// What the deletions re-check right before acting: the allow-list, or a node_modules folder
// whose parent lies under a project root.
bool deletion_recheck_allows(const std::filesystem::path& path);

UserError user_error_with_path(ErrorCode code, std::string message, const std::filesystem::path& path);
// "path_not_whitelisted" / "路径不在白名单内，拒绝删除: <path>" with the param "path".
UserError path_not_whitelisted_error(const std::filesystem::path& path);

}  // namespace tidora
