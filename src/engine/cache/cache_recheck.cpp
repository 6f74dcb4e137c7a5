#include "engine/cache/cache_recheck.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <span>
#include <string>
#include <string_view>

#include "core/home.h"
#include "engine/cache/cache_paths.h"
#include "engine/cache/cache_scanners.h"
#include "engine/cache/clean_commands.h"
#include "engine/paths.h"
#include "platform/mounts.h"
#include "platform/pinned_fs.h"
#include "platform/user_folders.h"

namespace tidora {
namespace fs = std::filesystem;
namespace {

UserError missing_path_error() { return user_error_new(codes::kCacheItemMissingPath, "缓存项没有清理路径"); }

UserError with_reason(ErrorCode code, std::string_view prefix, const IoError& error) {
  return user_error_with_reason(code, std::string(prefix) + error.text(), error);
}

// The item's path cannot be resolved (most often: it is gone).
UserError inaccessible(const IoError& error) { return with_reason(codes::kCacheItemMissingPath, "路径无法访问: ", error); }

// The busy list of a clean kind; Docker and system items have none.
std::span<const std::string_view> busy_list(CacheCleanKind kind) {
  switch (kind) {
    case CacheCleanKind::Npm:
    case CacheCleanKind::StaleNodeModules: return busy_tools::npm;
    case CacheCleanKind::Pnpm: return busy_tools::pnpm;
    case CacheCleanKind::Yarn: return busy_tools::yarn;
    case CacheCleanKind::Homebrew: return busy_tools::brew;
    case CacheCleanKind::Xcode: return busy_tools::xcode;
    case CacheCleanKind::Cocoapods: return busy_tools::cocoapods;
    case CacheCleanKind::Cargo: return busy_tools::cargo;
    case CacheCleanKind::Pip: return busy_tools::pip;
    case CacheCleanKind::Go: return busy_tools::go;
    case CacheCleanKind::Docker:
    case CacheCleanKind::System: return {};
  }
  return {};
}

std::optional<std::size_t> docker_command_for(std::string_view id) {
  if (id == "docker-images-reclaimable") return 2;
  if (id == "docker-builder-cache") return 3;
  if (id == "docker-stopped-containers") return 4;
  if (id == "docker-dangling-volumes") return 5;
  if (id == "docker-stale-images") return 6;
  return std::nullopt;
}

Status check_not_busy(const CacheItem& item, const ToolProcessReader& processes) {
  const auto tools = busy_list(item.clean_kind);
  if (tools.empty()) return {};
  const auto running = processes ? processes() : read_tool_processes();
  if (auto tool = running_tool_name(tools, running)) {
    return std::unexpected(user_error_with_param(
        codes::kCacheBusyAppSkipped, fmt::format("检测到 {} 正在运行，已跳过清理以防止损坏", *tool), "app", *tool));
  }
  return {};
}

// Every prefix of the path, from its start to the full path, must not be a symbolic link.
// Prefixes that do not exist are passed over.
Status check_ancestors(const fs::path& path) {
  fs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(with_reason(codes::kCacheAncestorCheckFailed, "无法检查路径祖先: ", IoError::from_errno(errno)));
    }
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(user_error_new(codes::kRefuseSymlinkAncestor, "拒绝清理包含符号链接祖先的路径"));
    }
  }
  return {};
}

Result<bool> symlink_probe(const fs::path& path) {
  auto result = path_is_symlink(path);
  if (!result) return std::unexpected(with_reason(codes::kRefuseSymlink, "无法检查路径类型: ", result.error()));
  return *result;
}

Result<bool> dir_probe(const fs::path& path) {
  auto result = path_is_dir(path);
  if (!result) return std::unexpected(with_reason(codes::kCacheAncestorCheckFailed, "无法检查路径目录: ", result.error()));
  return *result;
}

// The scan's pin must still hold: its root the same folder, no link below it, the same object at
// the end. Its exact bytes are the path from here on.
Result<PinnedPath> recheck_pin(const CacheItem& item) {
  if (!item.pin) {
    // A name that could not be pinned (or carried exactly) is never looked up again by its text.
    const std::string shown = item.path ? expand_tilde(*item.path).string() : std::string();
    if (!path_exists(shown, Links::NoFollow)) return std::unexpected(inaccessible(IoError::from_errno(ENOENT)));
    // Most often it lies outside the allow-list, which says so.
    if (auto canonical = canonicalize_item_path(shown); canonical && !is_canonical_path_allowed(*canonical)) {
      return std::unexpected(path_not_whitelisted_error(*canonical));
    }
    return std::unexpected(user_error_with_path(codes::kPreDeleteRecheckFailed, "执行前二次校验失败，拒绝删除: " + shown, shown));
  }
  auto opened = system_pinned_fs().open_parent(*item.pin);
  if (!opened) {
    if (is_pin_refusal(opened.error())) return std::unexpected(pin_refusal_error(opened.error(), item.pin->full()));
    return std::unexpected(inaccessible(opened.error()));
  }
  // A mount at or below the item is refused here, before any action starts.
  if (auto held = refuse_held_mount(opened->folder.get(), opened->name); !held) {
    if (is_pin_refusal(held.error())) return std::unexpected(pin_refusal_error(held.error(), item.pin->full()));
    return std::unexpected(inaccessible(held.error()));
  }
  return *item.pin;
}

// The generic path step: the pin, then the canonical form and the allow-list; the administrator
// deletes what belongs to user id 0 (an owner that cannot be read counts as not 0).
Result<DeleteAction> recheck_item_path(const CacheItem& item) {
  if (!item.path) return std::unexpected(missing_path_error());
  PinnedPath pin = TRY(recheck_pin(item));
  auto canonical = canonicalize_item_path(pin.full());
  if (!canonical) return std::unexpected(inaccessible(canonical.error()));
  if (!is_canonical_path_allowed(*canonical)) return std::unexpected(path_not_whitelisted_error(*canonical));
  const auto owner = owner_uid(*canonical);
  return DeleteAction{*canonical, owner && *owner == 0, std::move(pin)};
}

// A stale node_modules folder must still be the folder the scan measured, in the same place,
// with the same owner; the first check that fails decides.
Result<DeleteAction> recheck_stale_node_modules(const CacheItem& item) {
  if (!item.path) return std::unexpected(missing_path_error());
  const fs::path path = expand_tilde(*item.path);
  TRY_VOID(check_ancestors(path));
  if (TRY(symlink_probe(path))) return std::unexpected(user_error_new(codes::kRefuseSymlink, "拒绝清理符号链接"));
  if (!TRY(dir_probe(path))) return std::unexpected(user_error_new(codes::kStalePathNotDir, "stale node_modules 路径不是目录"));
  if (!item.canonical_path_snapshot) {
    return std::unexpected(user_error_new(codes::kStaleMissingCanonical, "stale 缓存项缺少 canonical path 快照"));
  }
  auto canonical = canonicalize_item_path(path);
  if (!canonical) return std::unexpected(inaccessible(canonical.error()));
  if (!same_path(*canonical, *item.canonical_path_snapshot)) {
    return std::unexpected(user_error_new(codes::kStalePathChanged, "stale 路径已变化"));
  }
  if (TRY(symlink_probe(*canonical)) || !TRY(dir_probe(*canonical))) {
    return std::unexpected(user_error_new(codes::kStalePathKindInvalid, "stale node_modules 路径类型无效"));
  }
  if (canonical->filename().string() != "node_modules") {
    return std::unexpected(user_error_new(codes::kStalePathNotNodeModules, "stale 路径必须指向 node_modules"));
  }
  if (!canonical->has_parent_path() || canonical->parent_path() == *canonical) {
    return std::unexpected(user_error_new(codes::kStalePathMissingParent, "stale 路径缺少父目录"));
  }
  if (!is_under_project_root(canonical->parent_path())) {
    return std::unexpected(user_error_new(codes::kStalePathOutsideProjects, "stale 路径不在允许的项目目录内"));
  }
  if (!item.owner_uid_snapshot) {
    return std::unexpected(user_error_new(codes::kStaleMissingOwnership, "stale 缓存项缺少所有权快照"));
  }
  auto owner = owner_uid(*canonical);
  if (!owner) return std::unexpected(with_reason(codes::kCacheAncestorCheckFailed, "无法读取路径所有权: ", owner.error()));
  if (*owner != *item.owner_uid_snapshot) {
    return std::unexpected(user_error_new(codes::kCacheOwnershipChanged, "缓存项所有权已变化"));
  }
  PinnedPath pin = TRY(recheck_pin(item));
  if (!same_path(pin.full(), *canonical)) {
    return std::unexpected(user_error_new(codes::kStalePathChanged, "stale 路径已变化"));
  }
  return DeleteAction{*canonical, *owner == 0, std::move(pin)};
}

// The user's Trash keeps its own folders: emptying it leaves a Trash that file managers can
// still read.
bool is_user_trash(const fs::path& canonical) {
  const fs::path trash = user_folders(home_dir_or_root()).trash;
  return same_path(canonical, canonicalize_item_path(trash).value_or(trash));
}

// The path step as a command's fall-back, when the item has a path.
PathFallBack path_fall_back(const CacheItem& item) {
  if (!item.path) return std::nullopt;
  return recheck_item_path(item);
}

}  // namespace

Result<CleanAction> recheck_cache_item(const CacheItem& item, const ToolProcessReader& processes) {
  TRY_VOID(check_not_busy(item, processes));
  switch (item.clean_kind) {
    case CacheCleanKind::Pnpm: return CommandAction{kPnpmPruneCommand, path_fall_back(item)};
    case CacheCleanKind::Yarn: return CommandAction{kYarnCleanCommand, path_fall_back(item)};
    case CacheCleanKind::Go: return CommandAction{kGoCleanCommand, std::nullopt};
    case CacheCleanKind::Docker: {
      auto index = docker_command_for(item.id);
      if (!index) return std::unexpected(user_error_new(codes::kCacheDockerActionMismatch, "Docker 缓存操作类型不匹配"));
      return CommandAction{*index, std::nullopt};
    }
    case CacheCleanKind::Pip: return PipPurgeAction{path_fall_back(item)};
    case CacheCleanKind::StaleNodeModules: return TRY(recheck_stale_node_modules(item));
    case CacheCleanKind::Npm:
    case CacheCleanKind::Homebrew:
    case CacheCleanKind::Xcode:
    case CacheCleanKind::Cocoapods:
    case CacheCleanKind::Cargo:
    case CacheCleanKind::System: break;
  }
  auto action = TRY(recheck_item_path(item));
  if (is_user_trash(action.path)) return EmptyTrashAction{std::move(action.path), std::move(action.pin)};
  return action;
}

}  // namespace tidora
