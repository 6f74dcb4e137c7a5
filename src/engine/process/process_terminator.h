// Ending processes: the outcome of one target, the report of a list, and the system terminator
// that signals a process tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "engine/process/process_protection.h"
#include "engine/process/process_types.h"
#include "platform/process_signals.h"
#include "platform/process_table.h"

namespace tidora {

struct KillOutcome {
  enum class Kind {
    Terminated,
    AlreadyGone,       // ended before it was signalled
    PermissionDenied,  // the system refused the signal
    Respawned,         // ended, but a process of the same identity started at once
    StillAlive,        // SIGKILL was sent and the process still exists
    Failed,
  };
  Kind kind = Kind::Terminated;
  std::string name;         // Respawned: the new process's name
  std::int32_t new_pid = 0;  // Respawned: its pid
  std::string reason;       // Failed

  static KillOutcome terminated() { return {Kind::Terminated, {}, 0, {}}; }
  static KillOutcome already_gone() { return {Kind::AlreadyGone, {}, 0, {}}; }
  static KillOutcome permission_denied() { return {Kind::PermissionDenied, {}, 0, {}}; }
  static KillOutcome respawned(std::string name, std::int32_t new_pid) {
    return {Kind::Respawned, std::move(name), new_pid, {}};
  }
  static KillOutcome still_alive() { return {Kind::StillAlive, {}, 0, {}}; }
  static KillOutcome failed(std::string reason) { return {Kind::Failed, {}, 0, std::move(reason)}; }

  // Terminated and AlreadyGone count as success.
  bool success() const { return kind == Kind::Terminated || kind == Kind::AlreadyGone; }
  friend bool operator==(const KillOutcome&, const KillOutcome&) = default;
};

// One target's line of a report; `result` says what happened, also on success.
struct TerminationItem {
  std::string name;
  UserError result;
  std::int32_t pid = 0;
  bool success = false;
};

struct TerminationReport {
  std::vector<std::int32_t> succeeded;  // in target order
  std::vector<std::int32_t> failed;     // in target order
  std::vector<TerminationItem> items;   // one per target, in target order
};

// The outcome as a report item ("kill_terminated", "kill_respawned" with new_pid and name, ...).
TerminationItem termination_item(const ProcessTarget& target, const KillOutcome& outcome);
// Appends the target's item and its pid to `succeeded` or `failed`.
void add_to_report(TerminationReport& report, const ProcessTarget& target, const KillOutcome& outcome);

// "EINVAL: Invalid argument": the errno's symbolic name and its description.
std::string errno_text(int error);

class ProcessTerminator {
 public:
  virtual ~ProcessTerminator() = default;
  virtual KillOutcome terminate(const ProcessTarget& target, bool force) = 0;
  // Every target in order, one after another; a failed target never stops the others.
  virtual TerminationReport terminate_all(std::span<const ProcessTarget> targets, bool force);
};

// The root and all its descendants in `table`, root first, then in discovery order.
std::vector<std::uint32_t> collect_process_tree(const ProcessTable& table, std::uint32_t root);
// Hops from `pid` up to a child of init (which has depth 0), at most 32.
std::uint64_t process_depth(const ProcessTable& table, std::uint32_t pid);

// Signals real processes. Each target is looked up in a fresh process table; every signal goes
// through a handle opened on the process with the identity that table showed, so a pid that
// ended and was reused meanwhile is never reached. A forced end stops the target, then its
// descendants, reading the table again until no new one shows, and only then kills them all;
// it is Terminated only once every one of them is gone.
class SystemProcessTerminator final : public ProcessTerminator {
 public:
  using TableFactory = std::function<std::unique_ptr<ProcessTable>()>;
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  struct Options {
    // Descendants it answers true for, those with protected names and those of the running
    // program's tree are left alone with everything below them.
    WhitelistPredicate is_whitelisted;
    // The running program (own_process_tree): every process of its tree is left alone in the
    // same way, whatever it is called.
    std::uint32_t self_pid = program_process_id();
    TableFactory make_table = new_system_process_table;
    std::shared_ptr<ProcessSignaller> signaller = new_system_process_signaller();
    Sleeper sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  };

  explicit SystemProcessTerminator(Options options);
  KillOutcome terminate(const ProcessTarget& target, bool force) override;

 private:
  Options options_;
};

}  // namespace tidora
