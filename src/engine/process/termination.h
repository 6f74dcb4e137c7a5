// Carrying out the two termination plans: every target is re-checked against a fresh look at
// the process table, and only then signalled.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "core/error.h"
#include "engine/process/process_protection.h"
#include "engine/process/process_terminator.h"
#include "engine/process/termination_plan.h"

namespace tidora {

// What the blocking channel gives back: the report, and which plan it came from.
struct BlockingTerminationResult {
  enum class Kind { Process, AppTerminate };
  Kind kind = Kind::Process;
  TerminationReport report;
};

// Asked once, after every re-check passed and right before the first change; an error ends the
// operation with nothing touched. Empty: nothing to ask.
using ActionGate = std::function<Status()>;

// A whitelisted target fails (also with force); a protected one fails in graceful mode. The
// first offending target decides.
Status check_termination_allowed(std::span<const ProcessTarget> targets, bool force);

// The guard, then every target against the lookup's fresh view (gone, pid reused, identity or
// protection changed), then `before_signals`; only when all pass are the targets handed to the
// terminator. Nothing is signalled when an error comes back.
Result<TerminationReport> revalidate_and_terminate(std::span<const ProcessTarget> targets, bool force,
                                                   ProcessLookup& lookup, ProcessTerminator& terminator,
                                                   const ActionGate& before_signals = {});

Result<BlockingTerminationResult> execute_blocking_termination_plan(const ProcessPlan& plan, ProcessLookup& lookup,
                                                                    ProcessTerminator& terminator,
                                                                    const ActionGate& before_signals = {});
// The pids that belong to the application at `bundle_path` now, for a program that its folder
// does not tell (a desktop entry, an AppImage); none for a ".app" bundle, whose processes must
// run from inside it.
using AppMembership = std::function<std::optional<std::unordered_set<std::int32_t>>(const std::string& bundle_path)>;

// The applications' processes, flattened in plan order with shared pids taken once, after the
// checks that every application has processes and that each belongs to it: inside its bundle,
// or among the pids `members` gives for it (without `members`, every application is a bundle).
Result<BlockingTerminationResult> execute_blocking_termination_plan(const AppTerminatePlan& plan,
                                                                    ProcessLookup& lookup,
                                                                    ProcessTerminator& terminator,
                                                                    const ActionGate& before_signals = {},
                                                                    const AppMembership& members = {});

// Any other plan that reaches the blocking channel.
UserError blocking_channel_plan_mismatch();
template <typename OtherPlan>
Result<BlockingTerminationResult> execute_blocking_termination_plan(const OtherPlan&, ProcessLookup&,
                                                                    ProcessTerminator&, const ActionGate& = {}) {
  return std::unexpected(blocking_channel_plan_mismatch());
}

}  // namespace tidora
