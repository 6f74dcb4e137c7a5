#include "engine/operation/operation_executor.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <type_traits>
#include <unordered_set>

#include "engine/apps/installed_apps.h"
#include "engine/cache/cache_cleaner.h"
#include "engine/operation/operation_recheck.h"
#include "platform/end_requests.h"

namespace tidora {

namespace {

constexpr FixedError kPlanRequiresBlocking{codes::kProcessPlanRequiresBlocking, "进程操作必须通过阻塞执行通道"};

std::optional<VolumeStats> read_volume(const ExecutorEnv& env) { return env.volume ? env.volume() : volume_stats(); }

Status before_first_change(const ExecutorEnv& env) {
  return env.before_first_change ? env.before_first_change() : Status{};
}

UserError docker_not_running_error() {
  return user_error_new(codes::kDockerNotRunning, "Docker 未运行，无法执行操作，请先启动 Docker");
}

// Runs the work, turning anything it throws into the error of a task that could not deliver.
Result<BlockingTerminationResult> run_guarded(const std::function<Result<BlockingTerminationResult>()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(process_execution_failed(e.what()));
  } catch (...) {
    return std::unexpected(process_execution_failed("未知异常"));
  }
}

Status quit_one(const std::string& bundle_path, const ExecutorEnv& env) {
  return env.quit_app ? env.quit_app(bundle_path) : quit_app_via_applescript(bundle_path);
}

UninstallResult trash_one(const TrashTarget& app, const std::vector<TrashSource>& residues, const ExecutorEnv& env) {
  if (env.trash) return env.trash(app, residues);
  return move_to_trash(app, residues, TrashEnv{nullptr, env.volume});
}

template <typename Entry>
std::vector<std::string> unique_bundle_paths(const std::vector<Entry>& entries,
                                             const std::string& (*path_of)(const Entry&)) {
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  for (const Entry& entry : entries) {
    if (seen.insert(path_of(entry)).second) paths.push_back(path_of(entry));
  }
  return paths;
}

const std::string& quit_bundle_path(const AppTerminationEntry& app) { return app.bundle_path; }
const std::string& uninstall_bundle_path(const UninstallEntry& entry) { return entry.app.bundle_path; }

Result<std::vector<QuitResult>> execute_graceful_quit(const AppGracefulQuitPlan& plan, const ExecutorEnv& env) {
  if (plan.apps.empty()) {
    return std::unexpected(user_error_new(codes::kNoQuittableAppTargets, "没有可退出的应用目标"));
  }
  const auto live = load_live_app_identities(unique_bundle_paths(plan.apps, &quit_bundle_path));
  // Every application passes before the first one is asked to quit.
  for (const auto& app : plan.apps) TRY_VOID(recheck_app(app_identity_of(app), live));
  TRY_VOID(before_first_change(env));

  std::vector<QuitResult> results;
  results.reserve(plan.apps.size());
  for (const auto& app : plan.apps) {
    auto quit = quit_one(app.bundle_path, env);
    results.push_back({app.name, app.bundle_id, quit ? std::nullopt : std::optional<UserError>(quit.error())});
  }
  return results;
}

Result<std::vector<UninstallResult>> execute_uninstall(const UninstallPlan& plan, const ExecutorEnv& env) {
  if (plan.apps.empty()) {
    return std::unexpected(user_error_new(codes::kNoUninstallableAppTargets, "没有可卸载的应用目标"));
  }
  const auto live = load_live_app_identities(unique_bundle_paths(plan.apps, &uninstall_bundle_path));
  std::vector<std::string> residue_paths;
  for (const auto& entry : plan.apps) {
    // The exact bytes the scan found, not the text shown for them.
    for (const auto& residue : entry.residues) residue_paths.push_back(residue.pin ? residue.pin->full() : residue.path);
  }
  const auto probes = probe_residue_paths(residue_paths);
  if (probes.size() != residue_paths.size()) {
    return std::unexpected(
        user_error_new(codes::kResidueRecheckCountMismatch, "残留复核结果数量不一致，请重新扫描"));
  }
  TRY_VOID(recheck_uninstall_targets(plan.apps, live, probes));
  TRY_VOID(before_first_change(env));

  std::vector<UninstallResult> results;
  results.reserve(plan.apps.size());
  for (const auto& entry : plan.apps) {
    std::optional<UserError> quit_error;
    // A failed quit is noted; the application is moved all the same.
    if (plan.quit_running) {
      if (auto quit = quit_one(entry.app.bundle_path, env); !quit) quit_error = quit.error();
    }
    std::vector<TrashSource> sources;
    sources.reserve(entry.residues.size() + 1);
    // A desktop entry's program in the home goes right after the entry, when it still is the
    // entry's own as the entries are now (another may have started it since the scan).
    if (entry.app.payload && (entry.app.source != AppSource::DesktopEntry ||
                              desktop_entry_payload(entry.app.bundle_path) == entry.app.payload)) {
      sources.push_back({*entry.app.payload, entry.app.payload_pin});
    }
    for (const auto& residue : entry.residues) sources.push_back({residue.path, residue.pin});
    UninstallResult result = trash_one(
        TrashTarget{entry.app.bundle_path, entry.app.name, entry.app.bundle_id, entry.app.pin}, sources, env);
    result.quit_error = std::move(quit_error);
    // An application that left its place is no longer installed: a rescan must not list it.
    if (!result.details.empty() && result.details.front().success) {
      installed_apps_cache().forget({entry.app.bundle_path});
    }
    results.push_back(std::move(result));
  }
  return results;
}

Result<DockerResult> execute_docker(const DockerPlan& plan, const ExecutorEnv& env) {
  if (plan.action == DockerAction::Prune) return execute_docker_prune(plan.snapshot, env);
  return execute_docker_removal(plan.action, plan.targets, env);
}

Result<BlockingTerminationResult> run_termination_plan(const OperationPlan& plan, ProcessLookup& lookup,
                                                       ProcessTerminator& terminator, const ActionGate& gate,
                                                       const AppMembership& members) {
  return std::visit(
      [&](const auto& p) {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, AppTerminatePlan>) {
          return execute_blocking_termination_plan(p, lookup, terminator, gate, members);
        } else {
          return execute_blocking_termination_plan(p, lookup, terminator, gate);
        }
      },
      static_cast<const OperationPlan::variant&>(plan));
}

Result<ExecutionResult> execute_termination(const OperationPlan& plan, const WhitelistPredicate& whitelist,
                                            const TerminationRunner& run_termination, const ExecutorEnv& env) {
  std::unique_ptr<ProcessLookup> own_lookup;
  std::unique_ptr<ProcessTerminator> own_terminator;
  ProcessLookup* lookup = env.process_lookup;
  ProcessTerminator* terminator = env.process_terminator;
  if (lookup == nullptr) {
    own_lookup = std::make_unique<SystemProcessLookup>(whitelist);
    lookup = own_lookup.get();
  }
  if (terminator == nullptr) {
    SystemProcessTerminator::Options options;
    options.is_whitelisted = whitelist;
    own_terminator = std::make_unique<SystemProcessTerminator>(std::move(options));
    terminator = own_terminator.get();
  }
  // The runner waits for the work, so the lookup and terminator outlive it.
  // A runner that throws is a task that could not deliver; the row is written all the same.
  auto outcome = run_guarded([&] {
    return run_termination([&plan, &env, lookup, terminator] {
      const AppMembership members = env.app_members ? env.app_members : AppMembership(desktop_app_members);
      return run_termination_plan(plan, *lookup, *terminator, env.before_first_change, members);
    });
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (outcome->kind == BlockingTerminationResult::Kind::AppTerminate) {
    return ExecutionResult(std::in_place_index<static_cast<std::size_t>(OperationKind::AppTerminate)>,
                           std::move(outcome->report));
  }
  return ExecutionResult(std::in_place_index<static_cast<std::size_t>(OperationKind::Process)>,
                         std::move(outcome->report));
}

}  // namespace

UserError process_execution_failed(std::string_view reason) {
  return user_error_with_param(codes::kProcessExecutionFailed, fmt::format("进程操作执行失败: {}", reason), "reason",
                               reason);
}

TerminationRunner inline_termination_runner() {
  return [](TerminationWork work) { return run_guarded(work); };
}

TerminationRunner blocking_pool_termination_runner(Runtime& runtime) {
  return [&runtime](TerminationWork work) -> Result<BlockingTerminationResult> {
    try {
      auto future = runtime.spawn_blocking(std::move(work));
      return future.get();
    } catch (const std::exception& e) {
      return std::unexpected(process_execution_failed(e.what()));
    } catch (...) {
      return std::unexpected(process_execution_failed("未知异常"));
    }
  };
}

Result<ExecutionResult> execute_plan_async(const OperationPlan& plan, const ExecutorEnv& env) {
  switch (operation_kind_of(plan)) {
    case OperationKind::Cache:
      // The cleaner re-checks each item right before deleting it; a failed check is that item's
      // result, never the operation's, so nothing is touched before this point.
      TRY_VOID(before_first_change(env));
      return ExecutionResult(clean_cache_items(std::get<CachePlan>(plan).items, env.cache));
    case OperationKind::Process:
    case OperationKind::AppTerminate:
      return std::unexpected(
          user_error_new(kPlanRequiresBlocking));
    case OperationKind::AppGracefulQuit:
      return ExecutionResult(TRY(execute_graceful_quit(std::get<AppGracefulQuitPlan>(plan), env)));
    case OperationKind::Uninstall:
      return ExecutionResult(TRY(execute_uninstall(std::get<UninstallPlan>(plan), env)));
    case OperationKind::Docker:
      return ExecutionResult(TRY(execute_docker(std::get<DockerPlan>(plan), env)));
  }
  return std::unexpected(user_error_new(kPlanRequiresBlocking));
}

Result<ExecutionResult> execute_and_record(const OperationPlan& plan, WhitelistPredicate whitelist,
                                          const TerminationRunner& run_termination, HistorySink& sink,
                                          const ExecutorEnv& env) {
  // A request to end the program waits until the row below is complete (declared first, so it
  // goes last).
  const OperationInProgress in_progress;
  const OperationKind kind = operation_kind_of(plan);
  // Nothing may change unless its row is written first: after the re-checks, right before the
  // first change, the planned row goes in (the store showing it takes a row as large as the one
  // the operation leaves), reading as interrupted until the outcome replaces it.
  std::optional<UserError> unwritable;
  std::optional<std::int64_t> begun;
  ExecutorEnv gated = env;
  gated.before_first_change = [&]() -> Status {
    const HistoryRow placeholder = history_placeholder_row(operation_kind_name(kind));
    auto id = sink.begin(interrupted_history_row(plan), placeholder);
    if (!id) {
      unwritable = history_unwritable_error(placeholder, id.error().message);
      return std::unexpected(*unwritable);
    }
    begun = *id;
    return {};
  };
  Result<ExecutionResult> outcome = kind == OperationKind::Process || kind == OperationKind::AppTerminate
                                        ? execute_termination(plan, whitelist, run_termination, gated)
                                        : execute_plan_async(plan, gated);
  // The store has just refused a row: there is nothing to record the refusal in.
  if (!outcome && unwritable) return std::unexpected(std::move(*unwritable));
  if (!outcome) return std::unexpected(record_refused(sink, kind, std::move(outcome.error()), begun));
  return record_executed(sink, std::move(*outcome), begun);
}

Result<DockerResult> execute_docker_removal(DockerAction action, const std::vector<DockerTarget>& targets,
                                            const ExecutorEnv& env) {
  const DockerInventory fresh = TRY(collect_docker_inventory(env.docker));
  if (!fresh.daemon_running) return std::unexpected(docker_not_running_error());
  if (targets.empty()) return std::unexpected(user_error_new(codes::kNoDockerTargets, "没有可删除的 Docker 资源"));
  TRY_VOID(recheck_docker_targets(targets, fresh));
  TRY_VOID(before_first_change(env));

  const auto before = read_volume(env);
  DockerResult result;
  result.action = std::string(docker_action_label(action));
  // Once docker has stopped answering, the targets after it fail with that error without
  // waiting out another time limit each.
  std::optional<UserError> not_answering;
  for (const DockerTarget& target : targets) {
    if (not_answering) {
      result.failed.emplace_back(target.name, not_answering->message);
    } else if (auto removed = remove_docker_resource(action, target, env.docker)) {
      result.succeeded.push_back(target.name);
    } else {
      if (removed.error().code == codes::kDockerNotAnswering) not_answering = removed.error();
      result.failed.emplace_back(target.name, removed.error().message);
    }
  }
  result.reclaimed_bytes = measured_reclaim(before, read_volume(env));
  return result;
}

Result<DockerResult> execute_docker_prune(const DockerSnapshotSummary& planned, const ExecutorEnv& env) {
  const DockerInventory fresh = TRY(collect_docker_inventory(env.docker));
  if (!fresh.daemon_running) return std::unexpected(docker_not_running_error());
  // Sizes, flags, names and counts alike: a prune acts only on the inventory the user saw.
  if (docker_snapshot_summary(docker_targets_from_inventory(fresh)) != planned) {
    return std::unexpected(
        user_error_new(codes::kDockerInventoryChanged, "Docker 资源清单已变化，请重新扫描后再清理"));
  }
  TRY_VOID(before_first_change(env));
  const auto before = read_volume(env);
  std::string output = TRY(docker_system_prune(env.docker));
  return DockerResult{std::string(docker_action_label(DockerAction::Prune)), {}, {}, std::move(output),
                      measured_reclaim(before, read_volume(env))};
}

}  // namespace tidora
