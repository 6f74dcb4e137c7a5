// Carrying out a taken operation: the re-checks against the live system, then the action, then
// its one history row.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/history_sink.h"
#include "core/runtime.h"
#include "engine/cache/cache_cleaner.h"
#include "engine/docker/docker.h"
#include "engine/operation/execution_result.h"
#include "engine/operation/operation_plan.h"
#include "engine/process/process_protection.h"
#include "engine/process/process_terminator.h"
#include "engine/process/termination.h"
#include "engine/apps/trash.h"
#include "platform/volume_stats.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kDockerNotRunning{"docker_not_running"};
inline constexpr ErrorCode kNoDockerTargets{"no_docker_targets"};
inline constexpr ErrorCode kDockerInventoryChanged{"docker_inventory_changed"};
inline constexpr ErrorCode kProcessExecutionFailed{"process_execution_failed"};
inline constexpr ErrorCode kProcessPlanRequiresBlocking{"process_plan_requires_blocking"};
inline constexpr ErrorCode kNoQuittableAppTargets{"no_quittable_app_targets"};
inline constexpr ErrorCode kNoUninstallableAppTargets{"no_uninstallable_app_targets"};
inline constexpr ErrorCode kResidueRecheckCountMismatch{"residue_recheck_count_mismatch"};
}  // namespace codes

// What the executor consults and acts through; tests replace parts. Empty members take the
// real one.
struct ExecutorEnv {
  DockerTool docker;
  std::function<std::optional<VolumeStats>()> volume;  // free space of the home volume
  // Asks the application at the bundle path to quit.
  std::function<Status(const std::string& bundle_path)> quit_app;
  // Moves a bundle and its leftovers to the Trash; the real one measures with `volume`.
  std::function<UninstallResult(const TrashTarget&, const std::vector<TrashSource>& residues)> trash;
  CacheCleanerEnv cache;
  // The fresh look and the signals of terminations; none: the system's, over the whitelist.
  ProcessLookup* process_lookup = nullptr;
  ProcessTerminator* process_terminator = nullptr;
  // Which processes a desktop program has now, for a force-terminate plan; none: the system's
  // (desktop_app_members).
  AppMembership app_members;
  // Asked once, after the re-checks passed and right before the first deletion, move, quit,
  // removal or signal. execute_and_record sets it (in its own copy) to the history's write check.
  ActionGate before_first_change;
};

// How a termination plan runs. The desktop program hands the work to the runtime's blocking
// pool; the command line runs it on its task's own thread. Either way a thrown exception, or
// work that never delivers its result, becomes "process_execution_failed" with param "reason".
using TerminationWork = std::function<Result<BlockingTerminationResult>()>;
using TerminationRunner = std::function<Result<BlockingTerminationResult>(TerminationWork)>;
TerminationRunner inline_termination_runner();
TerminationRunner blocking_pool_termination_runner(Runtime& runtime);

// "进程操作执行失败: {}" with the task's error text, also as param "reason".
UserError process_execution_failed(std::string_view reason);

// Cache, graceful quit, uninstall and Docker plans, re-checked and carried out in plan order.
// Terminations fail with "process_plan_requires_blocking": they go through a TerminationRunner.
// Despite its name it runs to its end on the caller's task.
Result<ExecutionResult> execute_plan_async(const OperationPlan& plan, const ExecutorEnv& env = {});

// The one path every caller executes a taken plan through: terminations run through
// `run_termination` with the system lookup over `whitelist` and the system terminator,
// everything else through execute_plan_async. Right before the first change the sink must show
// that it can take the row; when it cannot, the operation ends with "history_write_failed"
// ("操作未执行…"), nothing touched and no row. Otherwise exactly one history row: the executed
// row of a result, or the refused row of an error.
Result<ExecutionResult> execute_and_record(const OperationPlan& plan, WhitelistPredicate whitelist,
                                          const TerminationRunner& run_termination, HistorySink& sink,
                                          const ExecutorEnv& env = {});

// Removes the planned resources one at a time after re-checking them against a fresh
// inventory. A failed removal is recorded in the result and the others go on.
Result<DockerResult> execute_docker_removal(DockerAction action, const std::vector<DockerTarget>& targets,
                                            const ExecutorEnv& env = {});

// Prunes only when a fresh inventory still summarises to what was planned, field by field.
Result<DockerResult> execute_docker_prune(const DockerSnapshotSummary& planned, const ExecutorEnv& env = {});

}  // namespace tidora
