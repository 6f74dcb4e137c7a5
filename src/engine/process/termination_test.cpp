/*
 * Exercises the blocking termination path, first with a fake lookup and a recording terminator,
 * then with real sleeper processes. Each check builds planned targets and lets the lookup answer
 * with a fresh view that may have changed. It then asserts the returned error and whether the
 * terminator was ever called. The order under test is the guard on the planned targets, one
 * snapshot of all pids, the re-check of each target in plan order, the optional action gate, and
 * only then a single terminate_all call. Application plans are also checked for membership and
 * flattened, and any other plan type is refused.
 */
#include "engine/process/termination.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/linux/process_table.h"
#include "support/reaped_child.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Answers every snapshot from a map of fresh targets; records the pids it was asked for.
class FakeLookup final : public ProcessLookup {
 public:
  // Maps a pid to the target the snapshot returns; a pid left out of the map reads as a process
  // that has ended.
  std::map<std::int32_t, ProcessTarget> fresh;
  // When set, every snapshot fails with this error, after the request has been recorded.
  std::optional<UserError> error;
  // One entry per snapshot call, holding the requested pids in the order given, so tests can
  // assert how many lookups ran and for which pids.
  std::vector<std::vector<std::int32_t>> asked;

  Result<std::vector<ProcessTarget>> snapshot(std::span<const std::int32_t> pids) override {
    asked.emplace_back(pids.begin(), pids.end());
    if (error) return std::unexpected(*error);
    std::vector<ProcessTarget> out;
    for (const std::int32_t pid : pids) {
      // Only pids present in the map are returned, in request order; missing ones are skipped
      // without an error.
      if (const auto it = fresh.find(pid); it != fresh.end()) out.push_back(it->second);
    }
    return out;
  }
};

// Records every call and answers Terminated.
class RecordingTerminator final : public ProcessTerminator {
 public:
  // Each terminate_all call with a copy of its targets and the force flag; an empty list shows
  // that nothing was signalled.
  std::vector<std::pair<std::vector<ProcessTarget>, bool>> calls;
  // Counts direct terminate calls, which the re-check tests expect to stay at zero.
  int single_calls = 0;

  KillOutcome terminate(const ProcessTarget&, bool) override {
    ++single_calls;
    return KillOutcome::terminated();
  }
  TerminationReport terminate_all(std::span<const ProcessTarget> targets, bool force) override {
    calls.emplace_back(std::vector<ProcessTarget>(targets.begin(), targets.end()), force);
    // After recording, hands off to the base implementation, whose report the tests expect to list
    // every target as succeeded.
    return ProcessTerminator::terminate_all(targets, force);
  }
};

// A target with a fixed name and start time and both flags false; a fresh view built from it
// matches the plan unless a test changes a field.
ProcessTarget target(std::int32_t pid, std::string exe = "/Applications/Foo.app/Contents/MacOS/Foo") {
  return ProcessTarget{"Foo", std::move(exe), 1700000000, pid, false, false};
}

std::vector<std::int32_t> pids_of(const std::vector<ProcessTarget>& targets) {
  std::vector<std::int32_t> pids;
  for (const auto& t : targets) pids.push_back(t.pid);
  return pids;
}

TEST(RevalidateAndTerminate, AnyChangeSinceTheScanStopsEverythingBeforeASignal) {
  struct Case {
    std::string code;
    std::function<void(FakeLookup&)> change;
  };
  // Each case changes only pid 12 in an otherwise matching fresh view; the code says which check
  // must fail.
  const std::vector<Case> cases = {
      {"process_gone", [](FakeLookup& l) { l.fresh.erase(12); }},
      {"process_pid_reused", [](FakeLookup& l) { l.fresh[12].start_time += 1; }},
      // The same program again, started within the same second: only the ticks tell.
      {"process_pid_reused", [](FakeLookup& l) { l.fresh[12].start_ticks += 1; }},
      {"process_identity_changed", [](FakeLookup& l) { l.fresh[12].name = "Bar"; }},
      {"process_identity_changed", [](FakeLookup& l) { l.fresh[12].exe_path = "/usr/bin/Foo"; }},
      {"process_protection_changed", [](FakeLookup& l) { l.fresh[12].is_protected = true; }},
      {"process_protection_changed", [](FakeLookup& l) { l.fresh[12].whitelisted = true; }},
  };
  const std::vector<ProcessTarget> planned = {target(11), target(12), target(13)};
  for (const auto& c : cases) {
    FakeLookup lookup;
    // The fresh view starts identical to the plan, so only the case's change can make the re-check
    // fail.
    for (const auto& t : planned) lookup.fresh[t.pid] = t;
    c.change(lookup);
    RecordingTerminator terminator;
    const auto result = revalidate_and_terminate(planned, true, lookup, terminator);
    ASSERT_FALSE(result.has_value()) << c.code;
    EXPECT_EQ(result.error().code.text(), c.code);
    // The error carries the offending pid as its only parameter, always 12 here because 11 still
    // matches.
    EXPECT_EQ(result.error().params, (ErrorParams{{"pid", "12"}}));
    EXPECT_TRUE(result.error().message.ends_with("请重新扫描")) << result.error().message;
    EXPECT_TRUE(terminator.calls.empty()) << c.code;
    EXPECT_EQ(terminator.single_calls, 0);
    // One snapshot covers all three pids in plan order, even though the failure is on the second.
    EXPECT_THAT(lookup.asked, ElementsAre(ElementsAre(11, 12, 13)));
  }
  // An empty lookup means every target is gone, and the error names pid 11 because the first
  // failing target in plan order decides.
  FakeLookup gone;
  RecordingTerminator terminator;
  EXPECT_EQ(revalidate_and_terminate(planned, false, gone, terminator).error().message,
            "进程已不存在（PID 11），请重新扫描");
  gone.fresh[11] = target(11);
  gone.fresh[12] = target(12);
  // Now 11 matches, 12 has another start time and 13 is still missing; 12 is checked before 13, so
  // the reuse error wins.
  gone.fresh[12].start_time = 1;
  EXPECT_EQ(revalidate_and_terminate(planned, false, gone, terminator).error().message,
            "PID 12 已被其他进程复用，请重新扫描");
  EXPECT_TRUE(terminator.calls.empty());
}

TEST(RevalidateAndTerminate, TheGuardAndTheLookupErrorComeFirst) {
  ProcessTarget whitelisted = target(20);
  whitelisted.whitelisted = true;
  whitelisted.is_protected = true;
  ProcessTarget is_protected = target(21);
  is_protected.is_protected = true;
  struct Case {
    std::vector<ProcessTarget> targets;
    bool force;
    std::string code;
    std::string message;
  };
  // The guard looks only at the planned targets: an empty list fails, a whitelisted target fails
  // even in force mode, and a protected one fails in graceful mode.
  const std::vector<Case> cases = {
      {{}, true, "no_terminable_process_targets", "没有可终止的进程目标"},
      {{target(1), whitelisted}, true, "whitelisted_process_cannot_terminate", "白名单进程不能终止"},
      {{is_protected}, false, "protected_force_only", "受保护进程只能强制终止"},
      // The first offending target decides.
      {{is_protected, whitelisted}, false, "protected_force_only", "受保护进程只能强制终止"},
      {{whitelisted, is_protected}, false, "whitelisted_process_cannot_terminate", "白名单进程不能终止"},
  };
  for (const auto& c : cases) {
    FakeLookup lookup;
    RecordingTerminator terminator;
    const auto result = revalidate_and_terminate(c.targets, c.force, lookup, terminator);
    ASSERT_FALSE(result.has_value()) << c.code;
    EXPECT_EQ(result.error(), user_error_new(ErrorCode(c.code), c.message));
    // The guard fails before any snapshot is taken.
    EXPECT_TRUE(lookup.asked.empty());
    EXPECT_TRUE(terminator.calls.empty());
  }

  // A protected target passes in force mode.
  FakeLookup lookup;
  // The fresh view still shows the target protected, which matches the plan, so the re-check
  // passes.
  lookup.fresh[21] = is_protected;
  RecordingTerminator terminator;
  const auto report = revalidate_and_terminate(std::vector{is_protected}, true, lookup, terminator);
  ASSERT_TRUE(report.has_value());
  EXPECT_THAT(report->succeeded, ElementsAre(21));
  ASSERT_EQ(terminator.calls.size(), 1u);
  // The force flag reaches the terminator unchanged.
  EXPECT_TRUE(terminator.calls[0].second);

  // The lookup's own error comes back unchanged.
  FakeLookup failing;
  failing.error = user_error_new(ErrorCode("internal"), "boom");
  const auto failed = revalidate_and_terminate(std::vector{target(5)}, true, failing, terminator);
  EXPECT_EQ(failed.error(), *failing.error);
  // Still one call, left over from the earlier success: the failed lookup added none.
  EXPECT_EQ(terminator.calls.size(), 1u);
}

TEST(ExecuteBlockingTerminationPlan, ApplicationPlansAreCheckedAndFlattened) {
  const std::string foo = "/Applications/Foo.app";
  const std::string bar = "/Applications/Bar.app";
  auto app = [](std::string name, std::string bundle, std::vector<ProcessTarget> processes) {
    return AppTerminationEntry{std::move(bundle), "com.example." + name, std::move(name), std::move(processes)};
  };
  FakeLookup lookup;
  // Pids 31 to 33 run from inside the Foo bundle; 40 runs from inside Bar even though its binary
  // is also named Foo.
  for (const std::int32_t pid : {31, 32, 33}) lookup.fresh[pid] = target(pid, foo + "/Contents/MacOS/Foo");
  lookup.fresh[40] = target(40, bar + "/Contents/MacOS/Foo");

  {  // A pid listed by two applications is signalled once.
    RecordingTerminator terminator;
    const AppTerminatePlan plan{{app("Foo", foo, {lookup.fresh[31], lookup.fresh[32]}),
                                 app("Bar", bar, {lookup.fresh[40]}), app("Foo2", foo, {lookup.fresh[32], lookup.fresh[33]})},
                                true};
    const auto result = execute_blocking_termination_plan(plan, lookup, terminator);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->kind, BlockingTerminationResult::Kind::AppTerminate);
    ASSERT_EQ(terminator.calls.size(), 1u);
    // Flattened in plan order: Foo gives 31 and 32, Bar gives 40, and Foo2's 32 is already taken,
    // so only 33 is added.
    EXPECT_THAT(pids_of(terminator.calls[0].first), ElementsAre(31, 32, 40, 33));
    EXPECT_THAT(result->report.succeeded, ElementsAre(31, 32, 40, 33));
  }
  struct Case {
    AppTerminatePlan plan;
    UserError error;
  };
  // Each case must fail before any signal, with the error naming the application and, for a stray
  // process, the process name.
  const std::vector<Case> cases = {
      // The first application decides, even when a later one has processes.
      {{{app("Empty", bar, {}), app("Foo", foo, {lookup.fresh[31]})}, true},
       UserError{ErrorCode("app_no_terminable_process"), "应用 Empty 没有可终止的进程，请重新扫描", {{"app", "Empty"}}}},
      // A sibling folder named like the bundle is not inside it.
      {{{app("Foo", foo, {lookup.fresh[31], target(34, foo + ".old/Contents/MacOS/Foo")})}, true},
       UserError{ErrorCode("app_child_not_in_app"), "应用 Foo 的子进程 Foo 不属于该应用，请重新扫描",
                 {{"app", "Foo"}, {"process", "Foo"}}}},
      {{{app("Foo", foo, {target(35, "")})}, true},
       UserError{ErrorCode("app_child_not_in_app"), "应用 Foo 的子进程 Foo 不属于该应用，请重新扫描",
                 {{"app", "Foo"}, {"process", "Foo"}}}},
  };
  for (const auto& c : cases) {
    RecordingTerminator terminator;
    const auto result = execute_blocking_termination_plan(c.plan, lookup, terminator);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(terminator.calls.empty());
  }
}

// A desktop program's processes run from anywhere: they are its own when they belong to it now.
TEST(ExecuteBlockingTerminationPlan, ADesktopProgramsProcessesAreThoseThatBelongToItNow) {
  // A desktop entry whose processes live outside its own folder, placed next to an ordinary
  // bundle.
  const std::string entry = "/home/u/.local/share/applications/tool.desktop";
  const std::string foo = "/Applications/Foo.app";
  FakeLookup lookup;
  lookup.fresh[51] = target(51, "/home/u/.local/bin/tool");
  lookup.fresh[52] = target(52, "/usr/bin/sleep");
  lookup.fresh[60] = target(60, foo + "/Contents/MacOS/Foo");
  int asked = 0;
  // Returns a live member set for the desktop entry only; the counter lets the test see that it
  // was asked once per application.
  const AppMembership members = [&](const std::string& path) -> std::optional<std::unordered_set<std::int32_t>> {
    ++asked;
    if (path == entry) return std::unordered_set<std::int32_t>{51, 52};
    return std::nullopt;  // a bundle keeps its folder rule
  };
  auto app = [](std::string bundle, std::vector<ProcessTarget> processes) {
    return AppTerminationEntry{std::move(bundle), "tool", "Tool", std::move(processes)};
  };
  {
    RecordingTerminator terminator;
    const AppTerminatePlan plan{{app(entry, {lookup.fresh[51], lookup.fresh[52]}), app(foo, {lookup.fresh[60]})}, true};
    const auto result = execute_blocking_termination_plan(plan, lookup, terminator, {}, members);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_THAT(result->report.succeeded, ElementsAre(51, 52, 60));
    // Two applications give two membership calls; 52 is accepted from /usr/bin because the entry's
    // member set holds it.
    EXPECT_EQ(asked, 2);
  }
  // A process that no longer belongs to it, or a bundle's process outside the bundle, stops
  // everything before a signal.
  lookup.fresh[53] = target(53, "/usr/bin/vim");
  lookup.fresh[61] = target(61, "/usr/bin/sleep");
  // Two failures: 53 is outside the entry's member set {51, 52}, and 61 runs outside the Foo
  // bundle, whose membership answer is none, so the folder rule applies.
  for (const auto& plan : {AppTerminatePlan{{app(entry, {lookup.fresh[51], lookup.fresh[53]})}, true},
                           AppTerminatePlan{{app(foo, {lookup.fresh[60], lookup.fresh[61]})}, true}}) {
    RecordingTerminator terminator;
    const auto result = execute_blocking_termination_plan(plan, lookup, terminator, {}, members);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, ErrorCode("app_child_not_in_app"));
    EXPECT_TRUE(terminator.calls.empty());
  }
}

TEST(ExecuteBlockingTerminationPlan, ProcessPlansRunAsTheyAreAndOtherPlansAreRefused) {
  FakeLookup lookup;
  lookup.fresh[7] = target(7);
  RecordingTerminator terminator;
  // A process plan runs with its own force flag, here graceful.
  const auto result = execute_blocking_termination_plan(ProcessPlan{{target(7)}, false}, lookup, terminator);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, BlockingTerminationResult::Kind::Process);
  ASSERT_EQ(terminator.calls.size(), 1u);
  EXPECT_FALSE(terminator.calls[0].second);

  // A plan type without its own overload picks the template and is refused without using the
  // lookup or the terminator.
  struct CachePlan {};
  const auto refused = execute_blocking_termination_plan(CachePlan{}, lookup, terminator);
  EXPECT_EQ(refused.error(), user_error_new(ErrorCode("blocking_channel_plan_mismatch"),
                                            "阻塞执行通道只接受进程与应用终止计划"));
}

// Real sleepers through the system lookup and terminator.

TEST(ExecuteBlockingTerminationPlanLive, AForcePlanEndsASleeperSeenByTheLookup) {
  testing::TempDir dir;
  const std::string exe = testing::make_sleeper(dir.path(), testing::unique_process_name("tblk")).string();
  // The sleeper is asked to run for 60 seconds and is reaped by the test; planning waits until its
  // program is visible.
  testing::ReapedChild child({exe, "60"});
  ASSERT_TRUE(testing::wait_for_program(child.pid(), exe));
  auto never = [](std::string_view) { return false; };
  // Nothing is whitelisted, so protection can come only from the age and name rules.
  SystemProcessLookup lookup(never);
  const std::vector<std::int32_t> pids{child.pid()};
  auto planned = lookup.snapshot(pids);
  ASSERT_TRUE(planned.has_value());
  ASSERT_EQ(planned->size(), 1u);
  // Just started, so protected as a young process: only force may end it.
  EXPECT_TRUE(planned->front().is_protected);

  SystemProcessTerminator terminator({.is_whitelisted = never});
  // Graceful mode is refused by the guard because the planned target is protected.
  EXPECT_EQ(execute_blocking_termination_plan(ProcessPlan{*planned, false}, lookup, terminator).error().code.text(),
            "protected_force_only");
  const auto result = execute_blocking_termination_plan(ProcessPlan{*planned, true}, lookup, terminator);
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(result->report.succeeded, ElementsAre(child.pid()));
  // The report shows a real termination, and the child is then reaped within a second.
  EXPECT_EQ(result->report.items.at(0).result.code.text(), "kill_terminated");
  EXPECT_TRUE(child.wait_reaped(1s));
}

TEST(ExecuteBlockingTerminationPlanLive, APidReusedAfterTheRecheckIsAlreadyGoneAndUntouched) {
  testing::TempDir dir;
  const std::string exe = testing::make_sleeper(dir.path(), testing::unique_process_name("tblk")).string();
  testing::ReapedChild child({exe, "60"});
  ASSERT_TRUE(testing::wait_for_program(child.pid(), exe));
  // The sleeper's real name, start time and ticks, read straight from the process table.
  const std::optional<ProcessInfo> info = read_process_identity(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(info);
  // The plan and the re-check agree on a process that started earlier; the live pid is another.
  ProcessTarget planned{info->name, exe, info->start_time - 100, child.pid(), false, false, info->start_ticks};
  FakeLookup lookup;
  lookup.fresh[child.pid()] = planned;
  SystemProcessTerminator terminator({.is_whitelisted = [](std::string_view) { return false; }});
  const auto result = execute_blocking_termination_plan(ProcessPlan{{planned}, true}, lookup, terminator);
  ASSERT_TRUE(result.has_value());
  // The terminator finds that the live process differs and reports it as already gone without
  // signalling, while the report still counts the pid as succeeded.
  EXPECT_EQ(result->report.items.at(0).result.code.text(), "kill_already_gone");
  EXPECT_THAT(result->report.succeeded, ElementsAre(child.pid()));
  // The sleeper must still be alive, so waiting 300ms for its reaping fails.
  EXPECT_FALSE(child.wait_reaped(300ms));

  // Within the same second, at another tick: still not the planned process.
  planned.start_time = info->start_time;
  // The same second but one tick later, so start_ticks alone tells the two processes apart.
  planned.start_ticks = info->start_ticks + 1;
  lookup.fresh[child.pid()] = planned;
  const auto same_second = execute_blocking_termination_plan(ProcessPlan{{planned}, true}, lookup, terminator);
  ASSERT_TRUE(same_second.has_value());
  EXPECT_EQ(same_second->report.items.at(0).result.code.text(), "kill_already_gone");
  EXPECT_FALSE(child.wait_reaped(300ms));
}

TEST(RevalidateAndTerminate, TheLastWordBeforeTheFirstSignalComesAfterEveryRecheck) {
  const std::vector<ProcessTarget> planned = {target(11), target(12)};
  FakeLookup lookup;
  for (const auto& t : planned) lookup.fresh[t.pid] = t;
  RecordingTerminator terminator;
  int asked = 0;
  // A gate that always refuses and counts how often it was asked.
  const ActionGate refuse = [&]() -> Status {
    ++asked;
    return std::unexpected(user_error_new(ErrorCode("history_write_failed"), "操作未执行"));
  };
  // A failed re-check ends it first: the gate is never asked.
  lookup.fresh[12].name = "Bar";
  EXPECT_EQ(revalidate_and_terminate(planned, true, lookup, terminator, refuse).error().code.text(),
            "process_identity_changed");
  EXPECT_EQ(asked, 0);
  // Every re-check passes: the gate's refusal ends it before any signal.
  lookup.fresh[12].name = "Foo";
  // With the name restored every re-check passes, and the gate's error comes back as the result.
  EXPECT_EQ(revalidate_and_terminate(planned, true, lookup, terminator, refuse).error().message, "操作未执行");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(terminator.calls.empty());
}

}  // namespace
}  // namespace tidora
