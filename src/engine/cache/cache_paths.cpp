/*
 * Decides whether the cache cleaner may delete a path. The path is canonicalized, refused if it
 * matches a protected system path or the home folder, and accepted only at or below one of the
 * roots built from the home folder. final_check_allows also accepts a node_modules folder whose
 * parent lies under a project root. pin_cleanable_path turns an accepted path into a PinnedPath
 * anchored at the root that holds it. The remaining functions turn pin refusals (ELOOP, ESTALE,
 * the mount errno) into user errors that carry the path.
 */
#include "engine/cache/cache_paths.h"

#include <cerrno>

#include "core/home.h"
#include "engine/paths.h"
#include "platform/mounts.h"
#include "platform/user_folders.h"

namespace tidora {
namespace fs = std::filesystem;

// The roots are rebuilt from the given home on each call. The Trash, pnpm store and cache root
// come from user_folders, and the Homebrew cache is an absolute path that does not depend on home.
std::vector<fs::path> allowed_clean_roots(const fs::path& home) {
  const UserFolders folders = user_folders(home.string());
  return {
      home / ".npm",
      home / ".cargo/registry/cache",
      folders.trash,
      folders.pnpm_store,
      home / "Library/Caches",
      folders.cache_root,
      home / "Library/Logs",
      home / "Library/Developer/Xcode/DerivedData",
      home / "Library/Developer/Xcode/Archives",
      home / "Library/Developer/Xcode/iOS DeviceSupport",
      home / "Library/Developer/CoreSimulator/Caches",
      home / "Library/Application Support/CrashReporter",
      "/opt/homebrew/Library/Homebrew/cache",
  };
}

bool is_under_project_root(const fs::path& path) {
  const fs::path home = home_dir_or_root();
  for (auto name : project_root_names) {
    // Project roots hang off home_dir_or_root(), not off any home found in the path itself.
    if (path_within(path, home / name)) return true;
  }
  return false;
}

bool is_path_allowed(const fs::path& path) {
  auto canonical = canonicalize_item_path(path);
  return canonical && is_canonical_path_allowed(*canonical);
}

bool is_canonical_path_allowed(const fs::path& canonical) {
  // This is an exact text comparison, so "/usr/local" is not refused here; it still fails unless
  // it lies under an allowed root.
  for (auto protected_path : protected_system_paths) {
    if (canonical.native() == protected_path) return false;
  }
  const fs::path home = home_dir_or_root();
  // The home folder is refused before the root loop, whatever the roots contain.
  if (same_path(canonical, home)) return false;
  for (const auto& root : allowed_clean_roots(home)) {
    // A root that resolves is compared in canonical form; otherwise it is compared as written.
    const fs::path checked = canonicalize_item_path(root).value_or(root);
    if (path_within(canonical, checked)) return true;
  }
  return false;
}

bool final_check_allows(const fs::path& path) {
  if (is_path_allowed(path)) return true;
  // The node_modules exception looks at the path as given, not canonicalized, and requires a real
  // parent distinct from the path itself.
  return path.filename() == "node_modules" && path.has_parent_path() && path.parent_path() != path &&
         is_under_project_root(path.parent_path());
}

std::optional<PinnedPath> pin_cleanable_path(const fs::path& path) {
  auto canonical = canonicalize_item_path(path);
  if (!canonical) return std::nullopt;
  const fs::path home = home_dir_or_root();
  std::vector<fs::path> roots = allowed_clean_roots(home);
  // Project roots are appended after the allowed roots, so an allowed root that holds the item is
  // tried first. A root whose pin_path fails falls through to the next one.
  if (canonical->filename() == "node_modules") {
    for (auto name : project_root_names) roots.push_back(home / name);
  }
  for (const auto& root : roots) {
    const fs::path checked = canonicalize_item_path(root).value_or(root);
    if (!path_within(*canonical, checked)) continue;
    if (auto pin = pin_path(checked.string(), canonical->string())) return *pin;
  }
  return std::nullopt;
}

bool is_pin_refusal(const IoError& error) {
  // Callers treat any other errno as the item being inaccessible, not as a refusal.
  return error.os_error == ELOOP || error.os_error == ESTALE || error.os_error == kHoldsMountErrno;
}

UserError pin_refusal_error(const IoError& error, const std::string& path) {
  if (error.os_error == ELOOP) {
    return user_error_with_param(codes::kRefuseSymlinkAncestor, "拒绝清理包含符号链接祖先的路径", "path", path);
  }
  if (error.os_error == kHoldsMountErrno) {
    // The description is the mount point: the user has to see which mount kept the item.
    return user_error_with_path(codes::kRefuseMount, "路径中有挂载点，拒绝清理: " + error.description,
                                error.description);
  }
  std::string message = "执行前二次校验失败，拒绝删除: " + path;
  // A refusal that had to leave something swapped in elsewhere says where it lies.
  if (error.description != IoError::from_errno(error.os_error).description) message += "（" + error.description + "）";
  return user_error_with_path(codes::kPreDeleteRecheckFailed, std::move(message), path);
}

UserError user_error_with_path(ErrorCode code, std::string message, const fs::path& path) {
  return user_error_with_param(code, std::move(message), "path", path.string());
}

UserError path_not_whitelisted_error(const fs::path& path) {
  return user_error_with_path(codes::kPathNotWhitelisted, "路径不在白名单内，拒绝删除: " + path.string(), path);
}

}  // namespace tidora
