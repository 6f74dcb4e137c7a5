#include "engine/cache/cache_cleaner.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <span>

#include "core/clock.h"
#include "core/home.h"
#include "core/unicode.h"
#include "engine/cache/cache_paths.h"
#include "engine/cache/cache_scanners.h"
#include "engine/cache/clean_commands.h"
#include "engine/shell_quote.h"
#include "platform/temp_dir.h"

namespace tidora {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kReclaimNoise = 4194304;  // 4 MiB

UserError missing_path_error() { return user_error_new(codes::kCacheItemMissingPath, "缓存项没有清理路径"); }

UserError with_reason(ErrorCode code, std::string_view prefix, const IoError& error) {
  return user_error_with_reason(code, std::string(prefix) + error.text(), error);
}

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

ChildRunner& children_of(const CacheCleanerEnv& env) {
  return env.children != nullptr ? *env.children : system_child_runner();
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

Status clean_stale_node_modules(const CacheItem& item, const CacheCleanerEnv& env) {
  if (!item.path) return std::unexpected(missing_path_error());
  const fs::path path = expand_tilde(*item.path);
  TRY_VOID(check_ancestors(path));
  if (TRY(symlink_probe(path))) return std::unexpected(user_error_new(codes::kRefuseSymlink, "拒绝清理符号链接"));
  if (!TRY(dir_probe(path))) return std::unexpected(user_error_new(codes::kStalePathNotDir, "stale node_modules 路径不是目录"));
  if (!item.canonical_path_snapshot) {
    return std::unexpected(user_error_new(codes::kStaleMissingCanonical, "stale 缓存项缺少 canonical path 快照"));
  }
  auto canonical = canonicalize_item_path(path);
  if (!canonical) return std::unexpected(with_reason(codes::kCacheItemMissingPath, "路径无法访问: ", canonical.error()));
  if (!same_path(*canonical, *item.canonical_path_snapshot)) {
    return std::unexpected(user_error_new(codes::kStalePathChanged, "stale 路径已变化"));
  }
  if (TRY(symlink_probe(*canonical)) || !TRY(dir_probe(*canonical))) {
    return std::unexpected(user_error_new(codes::kStalePathKindInvalid, "stale node_modules 路径类型无效"));
  }
  const std::string last = canonical->filename().string();
  if (last != "node_modules") {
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
  if (env.before_delete) env.before_delete(*canonical);
  return clean_action_future(DeleteAction{*canonical, *owner == 0}, env);
}

Status delete_as_admin(const fs::path& path, const CacheCleanerEnv& env) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};  // nothing left to delete
  if (!deletion_recheck_allows(path)) return std::unexpected(path_not_whitelisted_error(path));

  const std::string command = "/bin/rm -rf -- " + shell_single_quote(path.string());
  auto output = run_as_administrator(command, env.admin_prompt, children_of(env));
  if (!output) {
    return std::unexpected(with_reason(codes::kAdminPrivilegesRequired, "osascript 启动失败: ", output.error()));
  }
  if (output->success()) return {};
  const std::string err = utf8_lossy(output->err);
  if (err.find("User canceled") != std::string::npos || err.find("(-128)") != std::string::npos) {
    return std::unexpected(user_error_new(codes::kAuthorizationCancelled, "用户取消了授权"));
  }
  const std::string trimmed(trim_unicode(err));
  return std::unexpected(user_error_with_param(codes::kAdminPrivilegesRequired,
                                               "需要管理员权限才能删除此目录: " + trimmed, "reason", trimmed));
}

Status delete_staged(const fs::path& path, const CacheCleanerEnv& env) {
  const std::time_t now = env.now ? env.now() : std::time(nullptr);
  // Without a private temporary folder nothing is staged: the path is removed in place.
  fs::path staging;
  if (auto temp = user_temp_dir()) staging = staging_path_for(path, now, *temp);
  const FolderGrantActivation grants = env.grants ? env.grants : stored_folder_grants();
  auto work = [path, staging, grants] { return blocking_delete(path, staging, grants); };
  try {
    if (env.runtime != nullptr) return env.runtime->spawn_blocking(work).get();
    return work();
  } catch (const std::exception& e) {
    const std::string reason = e.what();
    return std::unexpected(user_error_with_param(codes::kDeleteFailed, "任务失败: " + reason, "reason", reason));
  }
}

Status clean_item(const CacheItem& item, const CacheCleanerEnv& env) {
  if (auto tools = busy_list(item.clean_kind); !tools.empty()) {
    const auto processes = env.processes ? env.processes() : read_tool_processes();
    if (auto tool = running_tool_name(tools, processes)) {
      return std::unexpected(user_error_with_param(codes::kCacheBusyAppSkipped,
                                                   fmt::format("检测到 {} 正在运行，已跳过清理以防止损坏", *tool), "app", *tool));
    }
  }
  switch (item.clean_kind) {
    case CacheCleanKind::Pnpm: return run_clean_command_step(item, kPnpmPruneCommand, true, env);
    case CacheCleanKind::Yarn: return run_clean_command_step(item, kYarnCleanCommand, true, env);
    case CacheCleanKind::Go: return run_clean_command_step(item, kGoCleanCommand, false, env);
    case CacheCleanKind::Docker: {
      auto index = docker_command_for(item.id);
      if (!index) return std::unexpected(user_error_new(codes::kCacheDockerActionMismatch, "Docker 缓存操作类型不匹配"));
      return clean_action_future(CommandAction{*index}, env);
    }
    case CacheCleanKind::Pip: {
      auto purged = clean_action_future(PipPurgeAction{}, env);
      if (!purged && item.path) return clean_item_path(item, env);
      return purged;
    }
    case CacheCleanKind::StaleNodeModules: return clean_stale_node_modules(item, env);
    case CacheCleanKind::Npm:
    case CacheCleanKind::Homebrew:
    case CacheCleanKind::Xcode:
    case CacheCleanKind::Cocoapods:
    case CacheCleanKind::Cargo:
    case CacheCleanKind::System: return clean_item_path(item, env);
  }
  return clean_item_path(item, env);
}

}  // namespace

std::optional<VolumeStats> volume_stats() { return read_volume_stats(home_dir_or_root()); }

std::optional<std::uint64_t> measured_reclaim(const std::optional<VolumeStats>& before,
                                              const std::optional<VolumeStats>& after) {
  if (!before || !after || after->available_bytes < before->available_bytes) return std::nullopt;
  const std::uint64_t gain = after->available_bytes - before->available_bytes;
  if (gain < kReclaimNoise) return std::nullopt;
  return gain;
}

Status clean_item_path(const CacheItem& item, const CacheCleanerEnv& env) {
  if (!item.path) return std::unexpected(missing_path_error());
  auto canonical = canonicalize_item_path(expand_tilde(*item.path));
  if (!canonical) return std::unexpected(with_reason(codes::kCacheItemMissingPath, "路径无法访问: ", canonical.error()));
  if (!is_path_allowed(*canonical)) return std::unexpected(path_not_whitelisted_error(*canonical));
  const auto owner = owner_uid(*canonical);
  if (env.before_delete) env.before_delete(*canonical);
  return clean_action_future(DeleteAction{*canonical, owner && *owner == 0}, env);
}

Status run_clean_command_step(const CacheItem& item, std::size_t index, bool fall_back, const CacheCleanerEnv& env) {
  auto result = clean_action_future(CommandAction{index}, env);
  if (!result && fall_back && item.path) return clean_item_path(item, env);
  return result;
}

Status clean_action_future(const CleanAction& action, const CacheCleanerEnv& env) {
  if (const auto* del = std::get_if<DeleteAction>(&action)) {
    return del->admin ? delete_as_admin(del->path, env) : delete_staged(del->path, env);
  }
  if (const auto* command = std::get_if<CommandAction>(&action)) return run_clean_command(command->index, children_of(env));
  return run_pip_purge(children_of(env));
}

CacheCleanSummary clean_cache_items(const std::vector<CacheItem>& items, const CacheCleanerEnv& env) {
  const auto read_volume = env.volume ? env.volume : std::function<std::optional<VolumeStats>()>(volume_stats);
  const auto before = read_volume();

  CacheCleanSummary summary;
  for (const auto& item : items) {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = clean_item(item, env);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

    CacheItemResult report{item.id, item.label_key, item.label_params, outcome.has_value(), 0,
                           static_cast<std::uint64_t>(elapsed.count()), std::nullopt};
    if (outcome) {
      report.deleted_bytes = item.size_bytes;
      summary.deleted_bytes = saturating_add(summary.deleted_bytes, item.size_bytes);
      ++summary.success_count;
    } else {
      report.error = std::move(outcome).error();
    }
    summary.reports.push_back(std::move(report));
  }
  summary.fail_count = items.size() - summary.success_count;
  summary.reclaimed_bytes = measured_reclaim(before, read_volume());
  return summary;
}

}  // namespace tidora
