#include "engine/cache/cache_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/home.h"

namespace tidora {
namespace fs = std::filesystem;

std::vector<fs::path> allowed_clean_roots(const fs::path& home) {
  return {
      home / ".npm",
      home / ".cargo/registry/cache",
      home / ".Trash",
      home / "Library/pnpm/store",
      home / "Library/Caches",
      home / "Library/Logs",
      home / "Library/Developer/Xcode/DerivedData",
      home / "Library/Developer/Xcode/Archives",
      home / "Library/Developer/Xcode/iOS DeviceSupport",
      home / "Library/Developer/CoreSimulator/Caches",
      home / "Library/Application Support/CrashReporter",
      "/opt/homebrew/Library/Homebrew/cache",
  };
}

fs::path expand_tilde(std::string_view text) {
  if (text == "~") return home_dir_or_root();
  if (text.starts_with("~/")) return fs::path(home_dir_or_root()) / text.substr(2);
  return fs::path(text);
}

IoResult<bool> path_is_symlink(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return S_ISLNK(st.st_mode);
}

IoResult<bool> path_is_dir(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return S_ISDIR(st.st_mode);
}

IoResult<fs::path> canonicalize_item_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(IoError::from_errno(errno));
  return fs::path(resolved.get());
}

IoResult<std::uint32_t> owner_uid(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint32_t>(st.st_uid);
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool path_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator shows up as an empty last component of the root; it matches.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_under_project_root(const fs::path& path) {
  const fs::path home = home_dir_or_root();
  for (auto name : project_root_names) {
    if (path_within(path, home / name)) return true;
  }
  return false;
}

bool is_path_allowed(const fs::path& path) {
  auto canonical = canonicalize_item_path(path);
  if (!canonical) return false;
  for (auto protected_path : protected_system_paths) {
    if (canonical->native() == protected_path) return false;
  }
  const fs::path home = home_dir_or_root();
  if (same_path(*canonical, home)) return false;
  for (const auto& root : allowed_clean_roots(home)) {
    const fs::path checked = canonicalize_item_path(root).value_or(root);
    if (path_within(*canonical, checked)) return true;
  }
  return false;
}

bool deletion_recheck_allows(const fs::path& path) {
  if (is_path_allowed(path)) return true;
  return path.filename() == "node_modules" && path.has_parent_path() && path.parent_path() != path &&
         is_under_project_root(path.parent_path());
}

UserError user_error_with_path(ErrorCode code, std::string message, const fs::path& path) {
  return user_error_with_param(code, std::move(message), "path", path.string());
}

UserError path_not_whitelisted_error(const fs::path& path) {
  return user_error_with_path(codes::kPathNotWhitelisted, "路径不在白名单内，拒绝删除: " + path.string(), path);
}

}  // namespace tidora
