#include "engine/cache/cache_cleaner.h"

#include <unistd.h>

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/unicode.h"
#include "engine/cache/cache_paths.h"
#include "engine/cache/clean_commands.h"
#include "engine/paths.h"
#include "engine/shell_quote.h"
#include "platform/temp_dir.h"

namespace tidora {
namespace fs = std::filesystem;
namespace {

UserError with_reason(ErrorCode code, std::string_view prefix, const IoError& error) {
  return user_error_with_reason(code, std::string(prefix) + error.text(), error);
}

ChildRunner& children_of(const CacheCleanerEnv& env) {
  return env.children != nullptr ? *env.children : system_child_runner();
}

Status delete_as_admin(const fs::path& path, const CacheCleanerEnv& env) {
  if (!path_exists(path)) return {};  // nothing left to delete
  if (!final_check_allows(path)) return std::unexpected(path_not_whitelisted_error(path));

  const std::string command = "/bin/rm -rf -- " + shell_single_quote(path.string());
  auto output = run_as_administrator(command, env.admin_prompt, children_of(env));
  if (!output) {
    return std::unexpected(
        with_reason(codes::kAdminPrivilegesRequired, fmt::format("{} 启动失败: ", kAdminPromptName), output.error()));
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

// Runs removal work on the blocking pool (inline without a runtime). `work` gets the private
// temporary folder (empty when there is none: then nothing is staged), the time for staging
// names and the folder grants.
template <typename Work>
Status run_removal(const CacheCleanerEnv& env, Work work) {
  const std::time_t now = env.now ? env.now() : std::time(nullptr);
  // Without a private temporary folder nothing is staged: everything is removed in place.
  const fs::path temp = user_temp_dir().value_or(std::string());
  const FolderGrantActivation grants = env.grants ? env.grants : stored_folder_grants();
  auto task = [work, temp, now, grants] { return work(temp, now, grants); };
  try {
    if (env.runtime != nullptr) return env.runtime->spawn_blocking(task).get();
    return task();
  } catch (const std::exception& e) {
    const std::string reason = e.what();
    return std::unexpected(user_error_with_param(codes::kDeleteFailed, "任务失败: " + reason, "reason", reason));
  }
}

Status delete_staged(const fs::path& path, const CacheCleanerEnv& env) {
  return run_removal(env, [path](const fs::path& temp, std::time_t now, const FolderGrantActivation& grants) {
    return blocking_delete(path, temp.empty() ? fs::path() : staging_path_for(path, now, temp), grants);
  });
}

bool runs_as_root(const CacheCleanerEnv& env) { return (env.effective_uid ? env.effective_uid() : ::geteuid()) == 0; }

Status delete_path(const DeleteAction& action, const CacheCleanerEnv& env) {
  if (env.before_delete) env.before_delete(action.path);
  // Root removes what root owns itself, the way a user's own item goes: no prompt, no shell.
  return action.admin && !runs_as_root(env) ? delete_as_admin(action.path, env) : delete_staged(action.path, env);
}

// A failed command's error stands unless the re-check left the item's path to fall back to.
Status or_fall_back(Status outcome, const PathFallBack& fall_back, const CacheCleanerEnv& env) {
  if (outcome || !fall_back) return outcome;
  if (!*fall_back) return std::unexpected(fall_back->error());
  return delete_path(**fall_back, env);
}

}  // namespace

Status clean_action_future(const CleanAction& action, const CacheCleanerEnv& env) {
  if (const auto* del = std::get_if<DeleteAction>(&action)) return delete_path(*del, env);
  if (const auto* command = std::get_if<CommandAction>(&action)) {
    return or_fall_back(run_clean_command(command->index, children_of(env)), command->fall_back, env);
  }
  if (const auto* trash = std::get_if<EmptyTrashAction>(&action)) {
    if (env.before_delete) env.before_delete(trash->trash);
    return run_removal(env, [path = trash->trash](const fs::path& temp, std::time_t now,
                                                   const FolderGrantActivation& grants) {
      return empty_trash(path, temp, now, grants);
    });
  }
  return or_fall_back(run_pip_purge(children_of(env)), std::get<PipPurgeAction>(action).fall_back, env);
}

CacheCleanSummary clean_cache_items(const std::vector<CacheItem>& items, const CacheCleanerEnv& env) {
  const auto read_volume = env.volume ? env.volume : std::function<std::optional<VolumeStats>()>(volume_stats);
  const auto before = read_volume();

  CacheCleanSummary summary;
  for (const auto& item : items) {
    const auto start = std::chrono::steady_clock::now();
    const auto action = recheck_cache_item(item, env.processes);
    auto outcome = action ? clean_action_future(*action, env) : Status(std::unexpected(action.error()));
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
