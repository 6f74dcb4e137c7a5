#include "engine/process/process_terminator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <set>

#include "support/fake_process_table.h"

namespace tidora {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------------------------
// Outcomes and reports

}  // namespace

void PrintTo(const KillOutcome& outcome, std::ostream* os) {
  *os << user_error_debug(termination_item(ProcessTarget{}, outcome).result);
}

namespace {

TEST(TerminationItem, EachOutcomeHasItsCodeMessageAndParams) {
  const ProcessTarget target{"node", "/usr/bin/node", 100, 4242, false, false};
  struct Case {
    KillOutcome outcome;
    std::string code;
    std::string message;
    ErrorParams params;
    bool success;
  };
  const std::vector<Case> cases = {
      {KillOutcome::terminated(), "kill_terminated", "已终止", {}, true},
      {KillOutcome::already_gone(), "kill_already_gone", "进程已不存在", {}, true},
      {KillOutcome::permission_denied(), "kill_permission_denied",
       "权限不足（通常是 root 或系统进程，Tidora 不应该看到这类进程）", {}, false},
      {KillOutcome::respawned("node", 5151), "kill_respawned",
       "原进程已终止，但一个 supervisor 立刻以新 PID 5151 重启了 `node`。请从上游启动器（launchd agent / pm2 / nvm / "
       "Cursor / VS Code 等）停止，或把此进程名加入白名单屏蔽显示。",
       {{"new_pid", "5151"}, {"name", "node"}}, false},
      {KillOutcome::still_alive(), "kill_still_alive",
       "SIGKILL 已发送，但系统报告进程仍存活。可能是僵死进程或受内核保护。", {}, false},
      {KillOutcome::failed("SIGTERM 发送失败: EINVAL: Invalid argument"), "kill_failed",
       "失败: SIGTERM 发送失败: EINVAL: Invalid argument",
       {{"reason", "SIGTERM 发送失败: EINVAL: Invalid argument"}}, false},
  };
  for (const auto& c : cases) {
    const TerminationItem item = termination_item(target, c.outcome);
    EXPECT_EQ(item.result.code.text(), c.code);
    EXPECT_EQ(item.result.message, c.message);
    EXPECT_EQ(item.result.params, c.params) << c.code;
    EXPECT_EQ(item.success, c.success) << c.code;
    EXPECT_EQ(item.name, "node");
    EXPECT_EQ(item.pid, 4242);
  }
  EXPECT_EQ(errno_text(EINVAL), "EINVAL: Invalid argument");
  EXPECT_EQ(errno_text(ESRCH), "ESRCH: No such process");
}

// Answers from a script, in target order.
class ScriptedTerminator final : public ProcessTerminator {
 public:
  explicit ScriptedTerminator(std::vector<KillOutcome> outcomes) : outcomes_(std::move(outcomes)) {}
  KillOutcome terminate(const ProcessTarget&, bool) override { return outcomes_.at(next_++); }

 private:
  std::vector<KillOutcome> outcomes_;
  std::size_t next_ = 0;
};

TEST(TerminationReport, SplitsPidsBySuccessInTargetOrderAndKeepsGoingAfterAFailure) {
  const std::vector<ProcessTarget> targets = {
      {"a", "", 1, 11, false, false}, {"b", "", 1, 12, false, false},
      {"c", "", 1, 13, false, false}, {"d", "", 1, 14, false, false}};
  ScriptedTerminator terminator({KillOutcome::still_alive(), KillOutcome::terminated(),
                                 KillOutcome::respawned("c", 99), KillOutcome::already_gone()});
  const TerminationReport report = terminator.terminate_all(targets, true);
  EXPECT_THAT(report.succeeded, ElementsAre(12, 14));
  EXPECT_THAT(report.failed, ElementsAre(11, 13));
  ASSERT_EQ(report.items.size(), 4u);
  EXPECT_EQ(report.items[0].result.code.text(), "kill_still_alive");
  EXPECT_EQ(report.items[2].name, "c");
  EXPECT_EQ(report.items[2].result.param("new_pid"), "99");
  EXPECT_TRUE(report.items[3].success);
}

// ---------------------------------------------------------------------------------------------
// Trees and depths over a written table

// A table of these rows, already read.
std::unique_ptr<ProcessTable> table_of(std::vector<ProcessInfo> rows) {
  auto table = std::make_unique<testing::FakeProcessTable>(std::move(rows));
  table->refresh();
  return table;
}

ProcessInfo row(std::uint32_t pid, std::optional<std::uint32_t> parent, std::string name = "p") {
  ProcessInfo info;
  info.pid = pid;
  info.parent_pid = parent;
  info.name = std::move(name);
  info.exe = "/bin/" + info.name;
  info.start_time = 1000;
  return info;
}

TEST(ProcessTree, HoldsTheRootAndEveryDescendantOnce) {
  const auto table = table_of({row(1, std::nullopt), row(10, 1), row(11, 10), row(12, 11), row(13, 10),
                               row(20, 1), row(21, 20)});
  const auto tree = collect_process_tree(*table, 10);
  EXPECT_EQ(tree.front(), 10u);
  EXPECT_EQ(std::set<std::uint32_t>(tree.begin(), tree.end()), (std::set<std::uint32_t>{10, 11, 12, 13}));
  EXPECT_EQ(tree.size(), 4u);
  EXPECT_THAT(collect_process_tree(*table, 99), ElementsAre(99u));
}

TEST(ProcessDepth, CountsHopsAboveInitAndStopsAt32) {
  std::vector<ProcessInfo> rows = {row(1, std::nullopt), row(10, 1), row(11, 10), row(12, 11), row(30, std::nullopt)};
  // A cycle, which a corrupt or racing table could show, ends at the cap.
  rows.push_back(row(40, 41));
  rows.push_back(row(41, 40));
  const auto table = table_of(rows);
  EXPECT_EQ(process_depth(*table, 10), 0u);
  EXPECT_EQ(process_depth(*table, 12), 2u);
  EXPECT_EQ(process_depth(*table, 30), 0u);
  EXPECT_EQ(process_depth(*table, 99), 0u);
  EXPECT_EQ(process_depth(*table, 40), 32u);
}

// ---------------------------------------------------------------------------------------------
// The terminator's sequences over a written table and a signaller that only records

struct FakeProcess {
  bool alive = true;
  int refuse = 0;               // errno of every signal but 0
  int refuse_kill = 0;          // errno of SIGKILL alone
  bool dies_on_term = true;
  bool identity_changed = false;  // another process holds the pid by the time it is opened
  bool program_changed = false;   // runs another program by the time it is signalled (same start)
  bool stopped = false;           // by SIGSTOP, until SIGCONT
  int stop_lag = 0;               // tables read after the stop that still show it running
};

class RecordingSignaller final : public ProcessSignaller {
 public:
  std::map<std::int32_t, FakeProcess> processes;
  std::vector<std::pair<std::int32_t, int>> sent;
  std::vector<std::int32_t> opened;

  std::expected<std::unique_ptr<ProcessHandle>, int> open(std::int32_t pid, const ProcessIdentity&) override {
    opened.push_back(pid);
    auto it = processes.find(pid);
    if (it == processes.end() || it->second.identity_changed) return nullptr;
    return std::make_unique<Handle>(*this, pid);
  }

 private:
  class Handle final : public ProcessHandle {
   public:
    Handle(RecordingSignaller& owner, std::int32_t pid) : owner_(owner), pid_(pid) {}
    bool alive() override { return owner_.processes.at(pid_).alive; }
    SignalResult signal_if(const ProcessIdentity& expected, int signal) override {
      FakeProcess& p = owner_.processes.at(pid_);
      if (!p.alive) return SignalResult::failed(ESRCH);
      if (p.program_changed && !expected.program_may_change) return SignalResult::not_that_process();
      if (p.refuse != 0) return SignalResult::failed(p.refuse);
      if (signal == SIGKILL && p.refuse_kill != 0) return SignalResult::failed(p.refuse_kill);
      owner_.sent.emplace_back(pid_, signal);
      if (signal == SIGKILL || (signal == SIGTERM && p.dies_on_term)) p.alive = false;
      if (signal == SIGSTOP || signal == SIGCONT) p.stopped = signal == SIGSTOP;
      return SignalResult::sent();
    }

   private:
    RecordingSignaller& owner_;
    std::int32_t pid_;
  };
};

struct FakeRig {
  std::vector<ProcessInfo> rows;
  // What every table read after the first shows, when set (the respawn check's view).
  std::optional<std::vector<ProcessInfo>> later_rows;
  // Or what the reads after the first show one after another; the last one stays.
  std::vector<std::vector<ProcessInfo>> reads;
  std::shared_ptr<RecordingSignaller> signaller = std::make_shared<RecordingSignaller>();
  std::vector<std::chrono::milliseconds> sleeps;
  std::set<std::string> whitelist;
  std::uint32_t self_pid = 0;  // the running program, none by default
  int tables_read = 0;

  SystemProcessTerminator terminator() {
    SystemProcessTerminator::Options options;
    options.is_whitelisted = [this](std::string_view name) { return whitelist.contains(std::string(name)); };
    options.self_pid = self_pid;
    options.make_table = [this] {
      const int read = tables_read++;
      std::vector<ProcessInfo> shown = read > 0 && !reads.empty() ? reads[std::min<std::size_t>(read - 1, reads.size() - 1)]
                                       : read > 0 && later_rows ? *later_rows
                                                                : rows;
      // A table shows the stops that were sent before it was read.
      for (auto& r : shown) {
        const auto it = signaller->processes.find(static_cast<std::int32_t>(r.pid));
        if (it == signaller->processes.end() || !it->second.stopped || has_ended(r.state)) continue;
        if (it->second.stop_lag > 0) {
          --it->second.stop_lag;
          continue;
        }
        r.state = ProcessState::Stop;
      }
      return table_of(std::move(shown));
    };
    options.signaller = signaller;
    options.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    for (const auto& r : rows) signaller->processes.emplace(static_cast<std::int32_t>(r.pid), FakeProcess{});
    for (const auto& read : reads) {
      for (const auto& r : read) signaller->processes.emplace(static_cast<std::int32_t>(r.pid), FakeProcess{});
    }
    return SystemProcessTerminator(std::move(options));
  }
};

ProcessTarget target_of(const ProcessInfo& info) {
  return ProcessTarget{info.name, info.exe.value_or(""), info.start_time, static_cast<std::int32_t>(info.pid),
                       false, false};
}

TEST(SystemProcessTerminator, GracefulSignalsTheDeepestFirstAndStopsAtAPermissionRefusal) {
  FakeRig rig;
  rig.rows = {row(1, std::nullopt), row(100, 1, "app"), row(101, 100, "worker"), row(102, 101, "helper"),
              row(103, 100, "other")};
  auto terminator = rig.terminator();
  EXPECT_EQ(terminator.terminate(target_of(rig.rows[1]), false), KillOutcome::terminated());
  ASSERT_EQ(rig.signaller->sent.size(), 4u);
  EXPECT_EQ(rig.signaller->sent[0], std::make_pair(102, SIGTERM));
  EXPECT_EQ(rig.signaller->sent[3], std::make_pair(100, SIGTERM));

  // A child owned by someone else refuses: the attempt ends before the parent is signalled.
  FakeRig refused;
  refused.rows = rig.rows;
  auto second = refused.terminator();
  refused.signaller->processes[102].refuse = EPERM;
  EXPECT_EQ(second.terminate(target_of(refused.rows[1]), false), KillOutcome::permission_denied());
  EXPECT_TRUE(refused.signaller->sent.empty());

  FakeRig failing;
  failing.rows = rig.rows;
  auto third = failing.terminator();
  failing.signaller->processes[103].refuse = EINVAL;
  const KillOutcome outcome = third.terminate(target_of(failing.rows[1]), false);
  EXPECT_EQ(outcome, KillOutcome::failed("SIGTERM 发送失败: EINVAL: Invalid argument"));
  for (const auto& [pid, signal] : failing.signaller->sent) EXPECT_NE(pid, 100);
}

TEST(SystemProcessTerminator, GracefulLeavesAChildThatRunsAnotherProgramSinceTheReadAlone) {
  // The child was a wrapper when the tree was read and has exec'd since: whatever it runs now
  // (a whitelisted program, say) was never checked, so neither the SIGTERM nor the SIGKILL
  // that follows reaches it. A forced end signals it, and reads the tree again before the kill.
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "force" : "graceful");
    FakeRig rig;
    rig.rows = {row(1, std::nullopt), row(100, 1, "stubborn"), row(101, 100, "wrapper")};
    auto terminator = rig.terminator();
    rig.signaller->processes[100].dies_on_term = false;
    rig.signaller->processes[101].program_changed = true;
    EXPECT_EQ(terminator.terminate(target_of(rig.rows[1]), force), KillOutcome::terminated());
    const auto& sent = rig.signaller->sent;
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& s) { return s.first == 101; }), force ? 2 : 0);
    EXPECT_TRUE(std::count(sent.begin(), sent.end(), std::make_pair(100, SIGKILL)));
  }
}

TEST(SystemProcessTerminator, GracefulFallsBackToSigkillAfterSixChecks) {
  FakeRig rig;
  rig.rows = {row(1, std::nullopt), row(100, 1, "stubborn"), row(101, 100, "child")};
  auto terminator = rig.terminator();
  rig.signaller->processes[100].dies_on_term = false;
  EXPECT_EQ(terminator.terminate(target_of(rig.rows[1]), false), KillOutcome::terminated());
  EXPECT_THAT(rig.signaller->sent, ElementsAre(std::make_pair(101, SIGTERM), std::make_pair(100, SIGTERM),
                                               std::make_pair(100, SIGKILL)));
  EXPECT_THAT(rig.sleeps, ElementsAre(500ms, 500ms, 500ms, 500ms, 500ms, 500ms, 1000ms, 1200ms));
}

TEST(SystemProcessTerminator, ForceStopsTheTreeThenKillsItAndReportsAMemberThatSurvives) {
  FakeRig rig;
  rig.rows = {row(1, std::nullopt), row(100, 1, "app"), row(101, 100, "child")};
  auto terminator = rig.terminator();
  EXPECT_EQ(terminator.terminate(target_of(rig.rows[1]), true), KillOutcome::terminated());
  // Killed children first: no member dies while one below it is stopped without a kill pending.
  EXPECT_THAT(rig.signaller->sent, ElementsAre(std::make_pair(100, SIGSTOP), std::make_pair(101, SIGSTOP),
                                               std::make_pair(101, SIGKILL), std::make_pair(100, SIGKILL)));
  EXPECT_THAT(rig.sleeps, ElementsAre(250ms));

  FakeRig stuck;
  stuck.rows = rig.rows;
  auto second = stuck.terminator();
  stuck.signaller->processes[100].refuse = EPERM;  // errors are ignored; the checks decide
  EXPECT_EQ(second.terminate(target_of(stuck.rows[1]), true), KillOutcome::still_alive());
  EXPECT_THAT(stuck.sleeps, ElementsAre(250ms, 250ms, 250ms, 250ms));

  // The root ends, but a child that could not be killed lives on: that is no termination. It is
  // let go on, not left stopped.
  FakeRig child_left;
  child_left.rows = rig.rows;
  auto third = child_left.terminator();
  child_left.signaller->processes[101].refuse_kill = EINVAL;
  EXPECT_EQ(third.terminate(target_of(child_left.rows[1]), true), KillOutcome::still_alive());
  EXPECT_FALSE(child_left.signaller->processes[100].alive);
  EXPECT_THAT(child_left.signaller->sent,
              ElementsAre(std::make_pair(100, SIGSTOP), std::make_pair(101, SIGSTOP), std::make_pair(101, SIGCONT),
                          std::make_pair(100, SIGKILL)));
}

TEST(SystemProcessTerminator, ForceReadsTheTreeAgainUntilNoNewMemberShowsAndKillsEveryOne) {
  FakeRig rig;
  // Each read shows what the members forked before their stop reached them.
  const std::vector<ProcessInfo> first = {row(1, std::nullopt), row(100, 1, "forker"), row(101, 100, "kid")};
  std::vector<ProcessInfo> second = first;
  second.push_back(row(102, 101, "grandkid"));
  second.push_back(row(103, 100, "kid"));
  ProcessInfo ended = row(104, 100, "kid");
  ended.state = ProcessState::Zombie;  // ended by itself: nothing to signal
  second.push_back(ended);
  std::vector<ProcessInfo> third = second;
  third.push_back(row(105, 102, "greatgrandkid"));
  rig.rows = first;
  rig.reads = {second, third};
  auto terminator = rig.terminator();
  EXPECT_EQ(terminator.terminate(target_of(first[1]), true), KillOutcome::terminated());
  // One read before the root's stop, then until a read finds nobody new after one in which every
  // member showed stopped.
  EXPECT_EQ(rig.tables_read, 5);
  EXPECT_THAT(rig.signaller->sent,
              ElementsAre(std::make_pair(100, SIGSTOP), std::make_pair(101, SIGSTOP), std::make_pair(102, SIGSTOP),
                          std::make_pair(103, SIGSTOP), std::make_pair(105, SIGSTOP), std::make_pair(105, SIGKILL),
                          std::make_pair(103, SIGKILL), std::make_pair(102, SIGKILL), std::make_pair(101, SIGKILL),
                          std::make_pair(100, SIGKILL)));

  // A member slow to stop may still fork: its child shows up a read later, and is not missed.
  FakeRig late;
  late.rows = first;
  std::vector<ProcessInfo> forked = first;
  forked.push_back(row(102, 101, "grandkid"));
  late.reads = {first, first, forked};
  auto late_terminator = late.terminator();
  late.signaller->processes[101].stop_lag = 2;
  EXPECT_EQ(late_terminator.terminate(target_of(first[1]), true), KillOutcome::terminated());
  EXPECT_THAT(late.signaller->sent, ::testing::Contains(std::make_pair(102, SIGSTOP)));
  EXPECT_THAT(late.signaller->sent, ::testing::Contains(std::make_pair(102, SIGKILL)));

  // A child that has started another program since it was read (a shell running its command) is
  // still a member, and so is what it forked; one that started a program that must be left
  // alone is let go on and spared.
  for (const bool kept : {false, true}) {
    FakeRig execs;
    execs.rows = first;
    std::vector<ProcessInfo> after_exec = first;
    after_exec[2].name = kept ? "keepme" : "worker";
    after_exec[2].exe = "/bin/" + after_exec[2].name;
    after_exec.push_back(row(102, 101, "grandkid"));
    execs.reads = {after_exec};
    execs.whitelist = {"keepme"};
    auto execs_terminator = execs.terminator();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(execs_terminator.terminate(target_of(first[1]), true), KillOutcome::terminated());
    ::testing::internal::GetCapturedStderr();
    const auto& sent = execs.signaller->sent;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::make_pair(101, SIGKILL)), kept ? 0 : 1) << kept;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::make_pair(101, SIGCONT)), kept ? 1 : 0) << kept;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::make_pair(102, SIGKILL)), kept ? 0 : 1) << kept;
  }

  // A member whose pid another process took meanwhile is nobody's parent: what runs below that
  // pid now is not adopted.
  FakeRig reused;
  reused.rows = first;
  std::vector<ProcessInfo> after = first;
  after[2].start_time += 7;
  after.push_back(row(106, 101, "stranger"));
  reused.reads = {after};
  auto second_terminator = reused.terminator();
  second_terminator.terminate(target_of(first[1]), true);
  for (const std::int32_t pid : reused.signaller->opened) EXPECT_NE(pid, 106);
}

TEST(SystemProcessTerminator, SparesWhitelistedAndProtectedDescendantsWithTheirSubTreesAndSaysSoOnce) {
  // A whitelisted name, and a protected name that the predicate does not know.
  for (const auto& [kept, force] : {std::pair{"keepme", true}, std::pair{"keepme", false},
                                    std::pair{"Finder", true}, std::pair{"Finder", false}}) {
    SCOPED_TRACE(std::string(kept) + (force ? " force" : " graceful"));
    FakeRig rig;
    // shell → kept → grandchild → great-grandchild, and a worker beside kept.
    rig.rows = {row(1, std::nullopt),      row(100, 1, "shell"),         row(101, 100, kept),
                row(102, 101, "grandchild"), row(103, 102, "greatgrand"), row(104, 100, "worker")};
    rig.whitelist = {"keepme"};
    auto terminator = rig.terminator();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(terminator.terminate(target_of(rig.rows[1]), force), KillOutcome::terminated());
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::set<std::int32_t> signalled;
    for (const auto& [pid, signal] : rig.signaller->sent) signalled.insert(pid);
    EXPECT_EQ(signalled, (std::set<std::int32_t>{100, 104}));
    // Nothing below the spared child is even looked at.
    for (const std::int32_t pid : rig.signaller->opened) EXPECT_TRUE(pid == 100 || pid == 104) << pid;
    EXPECT_THAT(err, HasSubstr("[tidora] "));
    EXPECT_THAT(err, HasSubstr("\"" + std::string(kept) + "\""));
    EXPECT_THAT(err, HasSubstr("PID 101"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// The running program sits below the target under a name on no list (its file renamed, or a
// driver standing in for it): it and everything it started are the program, never signalled,
// in either mode.
TEST(SystemProcessTerminator, SparesTheRunningProgramBelowTheTargetWhateverItsName) {
  for (const bool force : {true, false}) {
    SCOPED_TRACE(force ? "force" : "graceful");
    FakeRig rig;
    // terminal → shell → program (renamed) → page helper, and an editor beside the shell.
    rig.rows = {row(1, std::nullopt),  row(100, 1, "terminal"),  row(101, 100, "shell"),
                row(102, 101, "renamed"), row(103, 102, "helper"), row(104, 100, "editor")};
    rig.self_pid = 102;
    auto terminator = rig.terminator();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(terminator.terminate(target_of(rig.rows[1]), force), KillOutcome::terminated());
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::set<std::int32_t> signalled;
    for (const auto& [pid, signal] : rig.signaller->sent) signalled.insert(pid);
    EXPECT_EQ(signalled, (std::set<std::int32_t>{100, 101, 104}));
    EXPECT_THAT(err, HasSubstr("PID 102"));
  }
}

TEST(SystemProcessTerminator, AZombieHasEndedNoSignalNoWait) {
  // A zombie in the table: nothing is opened, signalled or waited for.
  for (const bool force : {true, false}) {
    FakeRig rig;
    rig.rows = {row(1, std::nullopt), row(100, 1, "defunct")};
    rig.rows[1].state = ProcessState::Zombie;
    auto terminator = rig.terminator();
    EXPECT_EQ(terminator.terminate(target_of(rig.rows[1]), force), KillOutcome::already_gone());
    EXPECT_TRUE(rig.signaller->opened.empty());
    EXPECT_TRUE(rig.signaller->sent.empty());
    EXPECT_TRUE(rig.sleeps.empty());
  }
  // Ended between the table and the handle: the handle says so before any signal.
  FakeRig rig;
  rig.rows = {row(1, std::nullopt), row(100, 1, "app"), row(101, 100, "child")};
  auto terminator = rig.terminator();
  rig.signaller->processes[100].alive = false;
  EXPECT_EQ(terminator.terminate(target_of(rig.rows[1]), true), KillOutcome::already_gone());
  EXPECT_TRUE(rig.signaller->sent.empty());
  EXPECT_TRUE(rig.sleeps.empty());
}

TEST(SystemProcessTerminator, NeverSignalsAProcessThatIsNoLongerTheTarget) {
  struct Case {
    std::string what;
    std::function<void(FakeRig&, ProcessTarget&)> change;
    bool force;
  };
  const std::vector<Case> cases = {
      {"pid reused (other start time)", [](FakeRig&, ProcessTarget& t) { t.start_time += 5; }, true},
      {"other name", [](FakeRig&, ProcessTarget& t) { t.name = "other"; }, false},
      {"other executable", [](FakeRig&, ProcessTarget& t) { t.exe_path = "/opt/other"; }, true},
      {"gone from the table", [](FakeRig& rig, ProcessTarget&) { rig.rows.erase(rig.rows.begin() + 1); }, false},
      {"replaced between the table and the handle",
       [](FakeRig& rig, ProcessTarget&) { rig.signaller->processes[100].identity_changed = true; }, true},
      {"already ended", [](FakeRig& rig, ProcessTarget&) { rig.signaller->processes[100].alive = false; }, false},
      {"runs another program by the time of its signal",
       [](FakeRig& rig, ProcessTarget&) { rig.signaller->processes[100].program_changed = true; }, true},
  };
  for (const auto& c : cases) {
    FakeRig rig;
    rig.rows = {row(1, std::nullopt), row(100, 1, "app"), row(101, 100, "child")};
    ProcessTarget target = target_of(rig.rows[1]);
    auto terminator = rig.terminator();
    c.change(rig, target);
    EXPECT_EQ(terminator.terminate(target, c.force), KillOutcome::already_gone()) << c.what;
    EXPECT_TRUE(rig.signaller->sent.empty()) << c.what;
  }
}

TEST(SystemProcessTerminator, RefusesPidsThatAreNotOneProcess) {
  for (const std::int32_t pid : {0, 1, -1, -4242}) {
    FakeRig rig;
    rig.rows = {row(1, std::nullopt)};
    auto terminator = rig.terminator();
    const KillOutcome outcome = terminator.terminate(ProcessTarget{"p", "/bin/p", 1000, pid, false, false}, true);
    EXPECT_EQ(outcome.kind, KillOutcome::Kind::Failed) << pid;
    EXPECT_THAT(outcome.reason, HasSubstr(std::to_string(pid)));
    EXPECT_EQ(termination_item(ProcessTarget{}, outcome).result.code.text(), "kill_failed");
    EXPECT_TRUE(rig.signaller->opened.empty()) << pid;
    EXPECT_EQ(rig.tables_read, 0);
  }
}

TEST(SystemProcessTerminator, ARestartedCopyWithinThreeSecondsIsRespawned) {
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  struct Case {
    std::string what;
    ProcessInfo fresh;
    bool respawned;
  };
  auto copy = [&](std::uint32_t pid, std::string name, std::optional<std::string> exe, std::uint64_t start) {
    ProcessInfo info = row(pid, 1, std::move(name));
    info.exe = std::move(exe);
    info.start_time = start;
    return info;
  };
  const std::vector<Case> cases = {
      {"same name and path, just started", copy(200, "daemon", "/bin/daemon", now), true},
      {"path unknown: the name decides", copy(200, "daemon", std::nullopt, now), true},
      {"other path", copy(200, "daemon", "/opt/daemon", now), false},
      {"other name", copy(200, "daemon2", "/bin/daemon", now), false},
      {"started long ago", copy(200, "daemon", "/bin/daemon", now - 10), false},
      {"a copy that has already ended", [&] {
         ProcessInfo zombie = copy(200, "daemon", std::nullopt, now);
         zombie.state = ProcessState::Zombie;
         return zombie;
       }(), false},
  };
  for (const auto& c : cases) {
    FakeRig rig;
    rig.rows = {row(1, std::nullopt), row(100, 1, "daemon")};
    rig.later_rows = {row(1, std::nullopt), c.fresh};
    auto terminator = rig.terminator();
    const KillOutcome outcome = terminator.terminate(target_of(row(100, 1, "daemon")), false);
    if (c.respawned) {
      EXPECT_EQ(outcome, KillOutcome::respawned("daemon", 200)) << c.what;
    } else {
      EXPECT_EQ(outcome, KillOutcome::terminated()) << c.what;
    }
  }
}

}  // namespace
}  // namespace tidora
