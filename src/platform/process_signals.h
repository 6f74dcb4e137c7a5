// Signals to single processes, pinned down by identity so that a reused pid is never reached.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/process_table.h"

namespace tidora {

// What tells one process apart from a later one that got the same pid.
struct ProcessIdentity {
  std::uint64_t start_time = 0;
  std::uint64_t start_ticks = 0;  // a newcomer within the same second differs here
  std::string name;
  std::optional<std::string> exe;
  // The process may run another program by now (a member of a tree being ended: a shell that
  // execs its command): then its start alone tells it apart from a later process on its pid.
  bool program_may_change = false;

  static ProcessIdentity of(const ProcessInfo& info) {
    return {info.start_time, info.start_ticks, info.name, info.exe, false};
  }
  // `now`, read afresh, is this process: the same start, and the same program unless it may
  // change.
  bool matches(const ProcessIdentity& now) const {
    return now.start_time == start_time && now.start_ticks == start_ticks &&
           (program_may_change || (now.name == name && now.exe == exe));
  }
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

struct SignalResult {
  enum class Kind {
    Sent,
    // The pid is no longer held by the process with the expected identity (it ended, or it
    // changed its program): nothing was sent.
    NotThatProcess,
    Failed,  // the system refused: `error` holds the errno
  };
  Kind kind = Kind::Sent;
  int error = 0;

  static SignalResult sent() { return {Kind::Sent, 0}; }
  static SignalResult not_that_process() { return {Kind::NotThatProcess, 0}; }
  static SignalResult failed(int error) { return {Kind::Failed, error}; }
  friend bool operator==(const SignalResult&, const SignalResult&) = default;
};

// One process held for the length of a termination. Whatever happens to its pid meanwhile, the
// handle only ever reaches the process it was opened on.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // Signal 0 reaches the process, or is refused for lack of permission, and the process has not
  // ended: an exited process that its parent has not reaped yet (a zombie) is not alive.
  virtual bool alive() = 0;
  // Sends `signal` after checking that the process still has `expected` identity (start time
  // and ticks, and name and executable unless its program may change). NotThatProcess when it has not; Failed with ESRCH, and nothing
  // sent, when it has ended and waits to be reaped; Failed with the errno when the system
  // refuses the signal.
  virtual SignalResult signal_if(const ProcessIdentity& expected, int signal) = 0;
};

class ProcessSignaller {
 public:
  virtual ~ProcessSignaller() = default;
  // A handle on the process that holds `pid` now and has the `expected` identity; null when no
  // process holds the pid or another one does. Pids 0 and 1 and negative pids (which reach
  // process groups, init, or everything) are refused with EINVAL; other system failures give
  // their errno.
  virtual std::expected<std::unique_ptr<ProcessHandle>, int> open(std::int32_t pid,
                                                                  const ProcessIdentity& expected) = 0;
};

// Over pidfd_open and pidfd_send_signal: the identity is read after the pid file descriptor is
// taken, so no pid reuse fits between the check and the signal.
std::shared_ptr<ProcessSignaller> new_system_process_signaller();

}  // namespace tidora
