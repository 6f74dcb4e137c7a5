#include "engine/cache/cache_cleaner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/unicode.h"
#include "engine/cache/cache_paths.h"
#include "engine/cache/clean_commands.h"
#include "engine/dir_size.h"
#include "engine/paths.h"
#include "engine/shell_quote.h"
#include "platform/end_requests.h"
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

PinnedFs pinned_fs_of(const CacheCleanerEnv& env) { return PinnedFs(env.walk, env.admin_prompt, &children_of(env)); }

Status delete_as_admin(const DeleteAction& action, const CacheCleanerEnv& env) {
  const std::string path = action.pin.full();
  if (!final_check_allows(path)) return std::unexpected(path_not_whitelisted_error(path));
  const PinnedFs files = pinned_fs_of(env);
  if (auto opened = files.open_parent(action.pin); !opened) {
    if (opened.error().os_error == ENOENT) return {};  // nothing left to delete
    if (is_pin_refusal(opened.error())) return std::unexpected(pin_refusal_error(opened.error(), path));
  }
  // The pin is checked once more right before the child starts; the child removes by path, as root.
  auto output = files.remove_as_administrator(action.pin, "/bin/rm -rf -- " + shell_single_quote(path));
  if (!output) {
    if (is_pin_refusal(output.error())) return std::unexpected(pin_refusal_error(output.error(), path));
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

// Runs removal work on the blocking pool (inline without a runtime) with what a deletion needs:
// the private temporary folder (none: nothing is staged), the time for staging names, the
// folder grants and the descriptor operations.
template <typename Work>
Status run_removal(const CacheCleanerEnv& env, Work work) {
  DeletionEnv deletion;
  deletion.now = env.now ? env.now() : std::time(nullptr);
  deletion.temp_dir = user_temp_dir().value_or(std::string());
  if (env.grants) deletion.grants = env.grants;
  deletion.removals = env.removals;
  auto task = [work, deletion, walk = env.walk]() mutable {
    const PinnedFs files(walk);
    deletion.files = &files;
    return work(deletion);
  };
  try {
    if (env.runtime != nullptr) return env.runtime->spawn_blocking(task).get();
    return task();
  } catch (const std::exception& e) {
    const std::string reason = e.what();
    return std::unexpected(user_error_with_param(codes::kDeleteFailed, "任务失败: " + reason, "reason", reason));
  }
}

bool runs_as_root(const CacheCleanerEnv& env) { return (env.effective_uid ? env.effective_uid() : ::geteuid()) == 0; }

Status delete_path(const DeleteAction& action, const CacheCleanerEnv& env) {
  if (env.before_delete) env.before_delete(action.path);
  // Root removes what root owns itself, the way a user's own item goes: no prompt, no shell.
  if (action.admin && !runs_as_root(env)) return delete_as_admin(action, env);
  return run_removal(env, [pin = action.pin](const DeletionEnv& deletion) { return blocking_delete(pin, deletion); });
}

// A failed command's error stands unless the re-check left the item's path to fall back to.
Status or_fall_back(Status outcome, const PathFallBack& fall_back, const CacheCleanerEnv& env) {
  if (outcome || !fall_back) return outcome;
  if (!*fall_back) return std::unexpected(fall_back->error());
  return delete_path(**fall_back, env);
}

// The folder a clean command works on, when the item has one: its size now (0 when gone).
std::optional<std::uint64_t> command_folder_size(const CacheItem& item) {
  if (!item.pin) return std::nullopt;
  const std::string path = item.pin->full();
  return path_exists(path, Links::NoFollow) ? cache_dir_size(path) : 0;
}

// Whether an earlier item of the run removed this item's path along with its own.
bool cleared_by_earlier_item(const CacheItem& item, const std::vector<std::string>& cleared) {
  if (!item.pin || path_exists(item.pin->full(), Links::NoFollow)) return false;
  return std::ranges::any_of(cleared, [&](const std::string& path) { return path_within(item.pin->full(), path); });
}

// One item: its re-check and action; what it freed, by its kind.
Result<std::uint64_t> clean_item(const CacheItem& item, const CacheCleanerEnv& env, std::vector<std::string>& cleared) {
  if (cleared_by_earlier_item(item, cleared)) return 0;
  const CleanAction action = TRY(recheck_cache_item(item, env.processes));
  const bool by_command = std::holds_alternative<CommandAction>(action) || std::holds_alternative<PipPurgeAction>(action);
  const auto size_before = by_command ? command_folder_size(item) : std::nullopt;

  StagedRemovals removals;
  CacheCleanerEnv item_env = env;
  item_env.removals = &removals;
  Status done = clean_action_future(action, item_env);
  // A staged tree whose removal failed is not freed: the item fails with where the remains lie.
  if (auto failures = removals.wait(); done && !failures.empty()) done = std::unexpected(std::move(failures.front()));
  TRY_VOID(done);

  if (const auto* del = std::get_if<DeleteAction>(&action)) cleared.push_back(del->pin.full());
  if (!by_command || !size_before) return item.size_bytes;
  // What the tool removed: the folder's loss, never below 0.
  const std::uint64_t before = size_before.value_or(0);
  const std::uint64_t after = command_folder_size(item).value_or(0);
  return before > after ? before - after : 0;
}

UserError operation_interrupted_error() {
  return user_error_new(codes::kOperationInterrupted, "程序正在退出，此项未清理");
}

}  // namespace

Status clean_action_future(const CleanAction& action, const CacheCleanerEnv& env) {
  if (const auto* del = std::get_if<DeleteAction>(&action)) return delete_path(*del, env);
  if (const auto* command = std::get_if<CommandAction>(&action)) {
    return or_fall_back(run_clean_command(command->index, children_of(env)), command->fall_back, env);
  }
  if (const auto* trash = std::get_if<EmptyTrashAction>(&action)) {
    if (env.before_delete) env.before_delete(trash->trash);
    return run_removal(env, [pin = trash->pin](const DeletionEnv& deletion) { return empty_trash(pin, deletion); });
  }
  return or_fall_back(run_pip_purge(children_of(env)), std::get<PipPurgeAction>(action).fall_back, env);
}

CacheCleanSummary clean_cache_items(const std::vector<CacheItem>& items, const CacheCleanerEnv& env) {
  const auto read_volume = env.volume ? env.volume : std::function<std::optional<VolumeStats>()>(volume_stats);
  const auto before = read_volume();

  CacheCleanSummary summary;
  std::vector<std::string> cleared;
  for (const auto& item : items) {
    const auto start = std::chrono::steady_clock::now();
    // Asked to end: the item in hand was finished; the others stay as they are.
    auto outcome = end_requested() ? Result<std::uint64_t>(std::unexpected(operation_interrupted_error()))
                                   : clean_item(item, env, cleared);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

    CacheItemResult report{item.id, item.label_key, item.label_params, outcome.has_value(), 0,
                           static_cast<std::uint64_t>(elapsed.count()), std::nullopt};
    if (outcome) {
      report.deleted_bytes = *outcome;
      summary.deleted_bytes = saturating_add(summary.deleted_bytes, *outcome);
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
