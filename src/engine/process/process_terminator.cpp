#include "engine/process/process_terminator.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"
#include "core/unicode.h"

namespace tidora {
namespace {

constexpr ErrorCode kKillTerminated{"kill_terminated"};
constexpr ErrorCode kKillAlreadyGone{"kill_already_gone"};
constexpr ErrorCode kKillPermissionDenied{"kill_permission_denied"};
constexpr ErrorCode kKillRespawned{"kill_respawned"};
constexpr ErrorCode kKillStillAlive{"kill_still_alive"};
constexpr ErrorCode kKillFailed{"kill_failed"};

constexpr std::uint64_t kMaxDepth = 32;
constexpr std::uint64_t kRespawnWindowSecs = 3;
// Reads of a tree being stopped: each finds the children forked before their parents stopped.
// A tree that outgrows them is killed as far as it was seen.
constexpr int kMaxStopRounds = 64;

using std::chrono::milliseconds;

std::optional<std::uint64_t> epoch_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The plan and the fresh table describe the same process: same start (to the tick), name and
// executable.
bool same_process(const ProcessTarget& target, const ProcessInfo& info) {
  return info.start_time == target.start_time && info.start_ticks == target.start_ticks &&
         utf8_lossy(info.name) == target.name &&
         (info.exe ? utf8_lossy(*info.exe) : std::string()) == target.exe_path;
}

}  // namespace

std::string errno_text(int error) {
  const char* name = strerrorname_np(error);
  const char* description = strerrordesc_np(error);
  return fmt::format("{}: {}", name ? name : fmt::format("E{}", error),
                     description ? description : "Unknown error");
}

TerminationItem termination_item(const ProcessTarget& target, const KillOutcome& outcome) {
  UserError result;
  switch (outcome.kind) {
    case KillOutcome::Kind::Terminated:
      result = user_error_new(kKillTerminated, "已终止");
      break;
    case KillOutcome::Kind::AlreadyGone:
      result = user_error_new(kKillAlreadyGone, "进程已不存在");
      break;
    case KillOutcome::Kind::PermissionDenied:
      result = user_error_new(kKillPermissionDenied,
                              "权限不足（通常是 root 或系统进程，Tidora 不应该看到这类进程）");
      break;
    case KillOutcome::Kind::Respawned:
      result = UserError{kKillRespawned,
                         fmt::format("原进程已终止，但一个 supervisor 立刻以新 PID {} 重启了 `{}`。"
                                     "请从上游启动器（launchd agent / pm2 / nvm / Cursor / VS Code 等）停止，"
                                     "或把此进程名加入白名单屏蔽显示。",
                                     outcome.new_pid, outcome.name),
                         {{"new_pid", std::to_string(outcome.new_pid)}, {"name", outcome.name}}};
      break;
    case KillOutcome::Kind::StillAlive:
      result = user_error_new(kKillStillAlive, "SIGKILL 已发送，但系统报告进程仍存活。可能是僵死进程或受内核保护。");
      break;
    case KillOutcome::Kind::Failed:
      result = user_error_with_param(kKillFailed, fmt::format("失败: {}", outcome.reason), "reason", outcome.reason);
      break;
  }
  return TerminationItem{target.name, std::move(result), target.pid, outcome.success()};
}

void add_to_report(TerminationReport& report, const ProcessTarget& target, const KillOutcome& outcome) {
  (outcome.success() ? report.succeeded : report.failed).push_back(target.pid);
  report.items.push_back(termination_item(target, outcome));
}

TerminationReport ProcessTerminator::terminate_all(std::span<const ProcessTarget> targets, bool force) {
  TerminationReport report;
  for (const auto& target : targets) add_to_report(report, target, terminate(target, force));
  return report;
}

std::vector<std::uint32_t> collect_process_tree(const ProcessTable& table, std::uint32_t root) {
  std::vector<std::uint32_t> tree{root};
  std::unordered_set<std::uint32_t> seen{root};
  std::vector<std::uint32_t> stack{root};
  while (!stack.empty()) {
    const std::uint32_t pid = stack.back();
    stack.pop_back();
    for (const auto& p : table.processes()) {
      if (p.parent_pid == pid && seen.insert(p.pid).second) {
        tree.push_back(p.pid);
        stack.push_back(p.pid);
      }
    }
  }
  return tree;
}

std::uint64_t process_depth(const ProcessTable& table, std::uint32_t pid) {
  std::uint64_t depth = 0;
  std::uint32_t current = pid;
  // The cap also ends a loop in a table whose parents form a cycle.
  while (depth < kMaxDepth) {
    const ProcessInfo* info = table.find(current);
    if (info == nullptr || !info->parent_pid || *info->parent_pid <= 1) break;
    current = *info->parent_pid;
    ++depth;
  }
  return depth;
}

SystemProcessTerminator::SystemProcessTerminator(Options options) : options_(std::move(options)) {}

namespace {

// One termination: the fresh table it started from, the target's handle, and the identities
// every signal is checked against.
class Termination {
 public:
  Termination(const SystemProcessTerminator::Options& options, const ProcessTarget& target,
              std::unique_ptr<ProcessTable> table, std::unique_ptr<ProcessHandle> root)
      : options_(options), target_(target), table_(std::move(table)), root_(std::move(root)) {}

  KillOutcome run(bool force) {
    if (!root_->alive()) return KillOutcome::already_gone();
    const auto root_pid = static_cast<std::uint32_t>(target_.pid);
    identities_.emplace(root_pid, ProcessIdentity::of(*table_->find(root_pid)));
    members_.push_back(root_pid);
    if (force) return run_force();
    adopt_new_members(*table_, false);
    return run_graceful(members_);
  }

 private:
  // A tree that keeps forking is stopped before it is killed: a member killed while another still
  // runs could see a child forked after the last look escape to init. A stopped member forks no
  // more, and once it shows stopped it has come back from any fork it was in, whose child the
  // next read shows. So the reads go on until one finds nobody new after a read in which every
  // member showed stopped; then every member is killed, and each must be gone.
  KillOutcome run_force() {
    const auto root_pid = static_cast<std::uint32_t>(target_.pid);
    const SignalResult root_stop = send(root_pid, SIGSTOP);
    if (root_stop.kind == SignalResult::Kind::NotThatProcess && root_changed_program(root_pid)) {
      return KillOutcome::already_gone();
    }
    if (root_stop.kind == SignalResult::Kind::Failed && root_stop.error != ESRCH) unstoppable_.insert(root_pid);
    const ProcessTable* table = table_.get();
    std::unique_ptr<ProcessTable> latest;
    // The first table was read before the root stopped; it shows nobody stopped.
    bool all_stopped_before = false;
    for (int round = 0;; ++round) {
      const std::vector<std::uint32_t> found = adopt_new_members(*table, true);
      for (const std::uint32_t pid : found) {
        const SignalResult stopped = send(pid, SIGSTOP);
        if (stopped.kind == SignalResult::Kind::Failed && stopped.error != ESRCH) unstoppable_.insert(pid);
      }
      if ((found.empty() && all_stopped_before) || round == kMaxStopRounds) break;
      all_stopped_before = found.empty() && all_members_stopped(*table);
      latest = options_.make_table();
      latest->refresh();
      table = latest.get();
    }
    // Children before their parents, the root last: a member that dies while members of its
    // process group are still stopped can leave that group orphaned, and the kernel then sends it
    // SIGHUP and SIGCONT; a member that ignores the hangup runs on and forks unseen, unless its
    // SIGKILL is already pending.
    for (auto member = members_.rbegin(); member != members_.rend(); ++member) {
      // Send errors are ignored here; the checks below tell whether each member ended. One that
      // could not be killed is let go on rather than left stopped.
      const SignalResult killed = send(*member, SIGKILL);
      if (killed.kind == SignalResult::Kind::Failed && killed.error != ESRCH) send(*member, SIGCONT);
    }
    std::unordered_set<std::uint32_t> gone;
    for (int check = 0; check < 4; ++check) {
      options_.sleep(milliseconds(250));
      for (const std::uint32_t pid : members_) {
        if (!gone.contains(pid) && !member_alive(pid)) gone.insert(pid);
      }
      if (gone.size() == members_.size()) return KillOutcome::terminated();
    }
    return KillOutcome::still_alive();
  }

  KillOutcome run_graceful(std::vector<std::uint32_t> pids) {
    const ProcessInfo* root_info = table_->find(static_cast<std::uint32_t>(target_.pid));
    const std::string noted_name = root_info->name;
    const std::optional<std::string> noted_exe = root_info->exe;

    // Deepest first, so that no parent outlives a signal to restart its children.
    std::unordered_map<std::uint32_t, std::uint64_t> depth;
    for (const std::uint32_t pid : pids) depth[pid] = process_depth(*table_, pid);
    std::stable_sort(pids.begin(), pids.end(), [&](auto a, auto b) { return depth[a] > depth[b]; });

    for (const std::uint32_t pid : pids) {
      const SignalResult result = send(pid, SIGTERM);
      if (result.kind == SignalResult::Kind::NotThatProcess) {
        if (root_changed_program(pid)) return KillOutcome::already_gone();
        continue;
      }
      if (result.kind != SignalResult::Kind::Failed || result.error == ESRCH) continue;
      if (result.error == EPERM) return KillOutcome::permission_denied();
      return KillOutcome::failed(fmt::format("SIGTERM 发送失败: {}", errno_text(result.error)));
    }

    bool ended = false;
    for (int check = 0; check < 6 && !ended; ++check) {
      options_.sleep(milliseconds(500));
      ended = !root_->alive();
    }
    if (!ended) {
      for (const std::uint32_t pid : pids) send(pid, SIGKILL);
      options_.sleep(milliseconds(1000));
      if (root_->alive()) return KillOutcome::still_alive();
    }
    return respawn_check(noted_name, noted_exe);
  }

  KillOutcome respawn_check(const std::string& name, const std::optional<std::string>& exe) {
    options_.sleep(milliseconds(1200));
    const std::unique_ptr<ProcessTable> table = options_.make_table();
    table->refresh();
    const auto now = epoch_secs();
    for (const auto& p : table->processes()) {
      if (static_cast<std::int32_t>(p.pid) == target_.pid || p.name != name || has_ended(p.state)) continue;
      if (exe && p.exe && *p.exe != *exe) continue;
      // A clock before the epoch cannot tell the age; such a process counts as new.
      if (now && (*now > p.start_time ? *now - p.start_time : 0) >= kRespawnWindowSecs) continue;
      return KillOutcome::respawned(utf8_lossy(p.name), static_cast<std::int32_t>(p.pid));
    }
    return KillOutcome::terminated();
  }

  bool is_root(std::uint32_t pid) const { return static_cast<std::int32_t>(pid) == target_.pid; }

  // Adds the descendants that `table` shows below the members, which are still the processes
  // they were, and returns them in the order found (for the first table: the order of
  // collect_process_tree). A descendant that must be left alone is spared with everything below
  // it: ending its children would end it too (a shell whose command was killed exits). With
  // `stopping`, a new member stays one when it starts another program (see below).
  std::vector<std::uint32_t> adopt_new_members(const ProcessTable& table, bool stopping) {
    own_ = own_process_tree(table, options_.self_pid);
    // Each parent's children in the table's order.
    std::unordered_map<std::uint32_t, std::vector<const ProcessInfo*>> children;
    for (const auto& p : table.processes()) {
      if (p.parent_pid) children[*p.parent_pid].push_back(&p);
    }
    std::vector<std::uint32_t> stack;
    std::vector<std::uint32_t> now_spared;
    for (const std::uint32_t pid : members_) {
      const ProcessInfo* info = table.find(pid);
      if (info == nullptr || !identities_.at(pid).matches(ProcessIdentity::of(*info))) continue;
      // A member that has since started a program that must be left alone is spared after all.
      if (!is_root(pid) && info->name != identities_.at(pid).name && must_leave_alone(*info)) {
        now_spared.push_back(pid);
        continue;
      }
      stack.push_back(pid);
    }
    for (const std::uint32_t pid : now_spared) {
      send(pid, SIGCONT);
      spared_.insert(pid);
      std::erase(members_, pid);
    }
    std::vector<std::uint32_t> found;
    while (!stack.empty()) {
      const std::uint32_t parent = stack.back();
      stack.pop_back();
      const auto below = children.find(parent);
      if (below == children.end()) continue;
      for (const ProcessInfo* child : below->second) {
        if (identities_.contains(child->pid) || spared_.contains(child->pid) || has_ended(child->state)) continue;
        if (must_leave_alone(*child)) {
          spared_.insert(child->pid);
          continue;
        }
        ProcessIdentity identity = ProcessIdentity::of(*child);
        // While the tree is being stopped, a child that execs (a shell running its command) is
        // still this member; its start keeps a later process on the same pid apart. The reads
        // that follow its stop show the new program, and one that must be left alone is spared
        // before any kill. A graceful end reads the tree once: a child that runs another program
        // by its signal could run one that must be left alone, so it is not signalled.
        identity.program_may_change = stopping;
        identities_.emplace(child->pid, std::move(identity));
        members_.push_back(child->pid);
        found.push_back(child->pid);
        stack.push_back(child->pid);
      }
    }
    return found;
  }

  // Every member that could be stopped shows stopped in `table`, or no longer runs there.
  bool all_members_stopped(const ProcessTable& table) const {
    for (const std::uint32_t pid : members_) {
      const ProcessInfo* info = table.find(pid);
      if (info == nullptr || unstoppable_.contains(pid) || !identities_.at(pid).matches(ProcessIdentity::of(*info))) {
        continue;
      }
      if (info->state != ProcessState::Stop && info->state != ProcessState::Tracing && !has_ended(info->state)) {
        return false;
      }
    }
    return true;
  }

  // The member is still running: the process with its identity holds its pid and has not ended.
  bool member_alive(std::uint32_t pid) {
    if (is_root(pid)) return root_->alive();
    auto handle = options_.signaller->open(static_cast<std::int32_t>(pid), identities_.at(pid));
    // A failed look cannot tell; such a member counts as alive rather than be reported ended.
    if (!handle) return true;
    return *handle != nullptr && (*handle)->alive();
  }

  // The target refused a signal for its identity while it still exists: it runs another program
  // now, so the planned process is gone. A target that simply ended meanwhile (reaped or not)
  // goes on to the checks like any other.
  bool root_changed_program(std::uint32_t pid) { return is_root(pid) && root_->alive(); }

  // A whitelisted or protected descendant is never signalled, even as part of a tree; one line
  // says so for it and its sub-tree.
  bool must_leave_alone(const ProcessInfo& info) const {
    const std::string name = utf8_lossy(info.name);
    if (!own_.contains(info.pid) && !is_protected_process_name(name) &&
        !(options_.is_whitelisted && options_.is_whitelisted(name))) {
      return false;
    }
    std::fprintf(stderr, "[tidora] 跳过受保护或白名单中的子进程 %s（PID %u，属于 PID %d）及其子进程，未发送信号\n",
                 debug_quote(name).c_str(), info.pid, target_.pid);
    return true;
  }

  // Signals `pid` only while it is still the process the fresh table showed.
  SignalResult send(std::uint32_t pid, int signal) {
    const ProcessIdentity& identity = identities_.at(pid);
    if (is_root(pid)) return root_->signal_if(identity, signal);
    auto handle = options_.signaller->open(static_cast<std::int32_t>(pid), identity);
    if (!handle) return SignalResult::failed(handle.error());
    if (*handle == nullptr) return SignalResult::not_that_process();
    return (*handle)->signal_if(identity, signal);
  }

  const SystemProcessTerminator::Options& options_;
  const ProcessTarget& target_;
  std::unique_ptr<ProcessTable> table_;
  std::unique_ptr<ProcessHandle> root_;
  std::unordered_map<std::uint32_t, ProcessIdentity> identities_;
  std::vector<std::uint32_t> members_;           // the root first, then in the order found
  std::unordered_set<std::uint32_t> spared_;     // left alone, each said once
  std::unordered_set<std::uint32_t> unstoppable_;  // refused the stop: never shows stopped
  std::unordered_set<std::uint32_t> own_;          // the running program's tree in the last table
};

}  // namespace

KillOutcome SystemProcessTerminator::terminate(const ProcessTarget& target, bool force) {
  // kill(0) and kill(-n) reach whole process groups, kill(-1) every process we may signal, and
  // pid 1 is init: none of them is one process to end.
  if (target.pid <= 1) {
    return KillOutcome::failed(fmt::format("PID {} 不指向单个可终止的进程，未发送信号", target.pid));
  }
  std::unique_ptr<ProcessTable> table = options_.make_table();
  table->refresh();
  const ProcessInfo* info = table->find(static_cast<std::uint32_t>(target.pid));
  // The planned process ended (a zombie too), or its pid now belongs to another one: it is gone
  // either way.
  if (info == nullptr || !same_process(target, *info) || has_ended(info->state)) return KillOutcome::already_gone();

  auto root = options_.signaller->open(target.pid, ProcessIdentity::of(*info));
  if (!root) {
    return KillOutcome::failed(
        fmt::format("{} 发送失败: {}", force ? "SIGKILL" : "SIGTERM", errno_text(root.error())));
  }
  if (*root == nullptr) return KillOutcome::already_gone();
  return Termination(options_, target, std::move(table), std::move(*root)).run(force);
}

}  // namespace tidora
