/*
 * Validates termination plans and signals processes only after re-reading every target. App plans
 * are first flattened into one pid-deduplicated target list after checking that each child belongs
 * to its bundle. Process plans pass their targets through unchanged. revalidate_and_terminate then
 * rejects whitelisted targets and unforced protected ones, snapshots the planned pids through the
 * lookup, and compares each fresh record against the plan. It runs the optional gate and only then
 * hands the targets to the terminator, so any earlier failure returns a user error before
 * terminate_all is called.
 */
#include "engine/process/termination.h"

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tidora {
namespace {

constexpr ErrorCode kAppNoTerminableProcess{"app_no_terminable_process"};
constexpr ErrorCode kAppChildNotInApp{"app_child_not_in_app"};
constexpr ErrorCode kBlockingChannelPlanMismatch{"blocking_channel_plan_mismatch"};
constexpr ErrorCode kNoTerminableProcessTargets{"no_terminable_process_targets"};
constexpr ErrorCode kWhitelistedProcessCannotTerminate{"whitelisted_process_cannot_terminate"};
constexpr ErrorCode kProtectedForceOnly{"protected_force_only"};
constexpr ErrorCode kProcessGone{"process_gone"};
constexpr ErrorCode kProcessPidReused{"process_pid_reused"};
constexpr ErrorCode kProcessIdentityChanged{"process_identity_changed"};
constexpr ErrorCode kProcessProtectionChanged{"process_protection_changed"};

// The pid is attached as decimal text under the parameter name "pid".
UserError pid_error(ErrorCode code, std::string message, std::int32_t pid) {
  return user_error_with_param(code, std::move(message), "pid", std::to_string(pid));
}

// The reason a planned target may no longer be signalled, or none when the fresh view agrees.
std::optional<UserError> recheck(const ProcessTarget& planned, const ProcessTarget* fresh) {
  // Checks run from coarsest to finest and only the first mismatch is returned, so a reused pid
  // whose name also differs reports as reused.
  const std::int32_t pid = planned.pid;
  if (fresh == nullptr) return pid_error(kProcessGone, fmt::format("进程已不存在（PID {}），请重新扫描", pid), pid);
  // Ticks too: a process that got the pid within the same second is another process.
  if (fresh->start_time != planned.start_time || fresh->start_ticks != planned.start_ticks) {
    return pid_error(kProcessPidReused, fmt::format("PID {} 已被其他进程复用，请重新扫描", pid), pid);
  }
  if (fresh->name != planned.name || fresh->exe_path != planned.exe_path) {
    return pid_error(kProcessIdentityChanged, fmt::format("进程身份已变化（PID {}），请重新扫描", pid), pid);
  }
  if (fresh->is_protected != planned.is_protected || fresh->whitelisted != planned.whitelisted) {
    return pid_error(kProcessProtectionChanged, fmt::format("进程保护状态已变化（PID {}），请重新扫描", pid), pid);
  }
  return std::nullopt;
}

// Stops at the first app with no processes or with a child outside its bundle. A pid listed under
// several apps is kept once, at its first position: apps {1,2} and {2,3} give targets 1,2,3.
Result<std::vector<ProcessTarget>> flatten_apps(const std::vector<AppTerminationEntry>& apps,
                                                const AppMembership& members) {
  std::vector<ProcessTarget> targets;
  std::unordered_set<std::int32_t> taken;
  for (const auto& app : apps) {
    if (app.processes.empty()) {
      return std::unexpected(user_error_with_param(
          kAppNoTerminableProcess, fmt::format("应用 {} 没有可终止的进程，请重新扫描", app.name), "app", app.name));
    }
    // With the separator, "Foo.app.old/..." is not inside "Foo.app".
    const std::string prefix = app.bundle_path + "/";
    // A membership answer is used when the callback exists and returns a value. Otherwise the
    // executable path must start with "<bundle_path>/", e.g.
    // "/Applications/Foo.app/Contents/MacOS/Foo" passes for "/Applications/Foo.app".
    const auto live = members ? members(app.bundle_path) : std::nullopt;
    for (const auto& process : app.processes) {
      if (live ? !live->contains(process.pid) : !process.exe_path.starts_with(prefix)) {
        return std::unexpected(UserError{
            kAppChildNotInApp, fmt::format("应用 {} 的子进程 {} 不属于该应用，请重新扫描", app.name, process.name),
            {{"app", app.name}, {"process", process.name}}});
      }
      // insert reports false for a pid already taken, which skips the duplicate.
      if (taken.insert(process.pid).second) targets.push_back(process);
    }
  }
  return targets;
}

}  // namespace

UserError blocking_channel_plan_mismatch() {
  return user_error_new(kBlockingChannelPlanMismatch, "阻塞执行通道只接受进程与应用终止计划");
}

// Whitelisted targets are refused even with force, while protected ones need force. The scan
// follows plan order and reports only the first offender.
Status check_termination_allowed(std::span<const ProcessTarget> targets, bool force) {
  for (const auto& target : targets) {
    if (target.whitelisted) return std::unexpected(user_error_new(kWhitelistedProcessCannotTerminate, "白名单进程不能终止"));
    if (target.is_protected && !force) {
      return std::unexpected(user_error_new(kProtectedForceOnly, "受保护进程只能强制终止"));
    }
  }
  return {};
}

Result<TerminationReport> revalidate_and_terminate(std::span<const ProcessTarget> targets, bool force,
                                                   ProcessLookup& lookup, ProcessTerminator& terminator,
                                                   const ActionGate& before_signals) {
  // An empty plan is an error rather than an empty report.
  if (targets.empty()) return std::unexpected(user_error_new(kNoTerminableProcessTargets, "没有可终止的进程目标"));
  TRY_VOID(check_termination_allowed(targets, force));

  std::vector<std::int32_t> pids;
  pids.reserve(targets.size());
  for (const auto& target : targets) pids.push_back(target.pid);
  // One snapshot covers all pids, and a pid missing from it counts as gone.
  const std::vector<ProcessTarget> fresh = TRY(lookup.snapshot(pids));
  std::unordered_map<std::int32_t, const ProcessTarget*> by_pid;
  // The pointers stay valid because fresh is not modified afterwards. emplace keeps the first
  // record if the snapshot repeats a pid.
  for (const auto& target : fresh) by_pid.emplace(target.pid, &target);

  for (const auto& planned : targets) {
    const auto it = by_pid.find(planned.pid);
    if (auto error = recheck(planned, it == by_pid.end() ? nullptr : it->second)) return std::unexpected(*error);
  }
  // The gate runs only after every target has passed its recheck, and a failing gate aborts before
  // any signal.
  if (before_signals) TRY_VOID(before_signals());
  // The planned targets are passed, not the fresh records, which matched them in every compared
  // field.
  return terminator.terminate_all(targets, force);
}

Result<BlockingTerminationResult> execute_blocking_termination_plan(const ProcessPlan& plan, ProcessLookup& lookup,
                                                                    ProcessTerminator& terminator,
                                                                    const ActionGate& before_signals) {
  TerminationReport report =
      TRY(revalidate_and_terminate(plan.targets, plan.force, lookup, terminator, before_signals));
  return BlockingTerminationResult{BlockingTerminationResult::Kind::Process, std::move(report)};
}

Result<BlockingTerminationResult> execute_blocking_termination_plan(const AppTerminatePlan& plan,
                                                                    ProcessLookup& lookup,
                                                                    ProcessTerminator& terminator,
                                                                    const ActionGate& before_signals,
                                                                    const AppMembership& members) {
  // Membership failures surface before any lookup or signal.
  const std::vector<ProcessTarget> targets = TRY(flatten_apps(plan.apps, members));
  TerminationReport report = TRY(revalidate_and_terminate(targets, plan.force, lookup, terminator, before_signals));
  return BlockingTerminationResult{BlockingTerminationResult::Kind::AppTerminate, std::move(report)};
}

}  // namespace tidora
