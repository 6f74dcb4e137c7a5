#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/process_table.h"
#include "platform/process_signals.h"

namespace tidora {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int fd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

class PidfdHandle final : public ProcessHandle {
 public:
  PidfdHandle(int fd, std::int32_t pid) : fd_(fd), pid_(pid) {}
  ~PidfdHandle() override { ::close(fd_); }
  PidfdHandle(const PidfdHandle&) = delete;
  PidfdHandle& operator=(const PidfdHandle&) = delete;

  bool alive() override {
    // Read before the descriptor is asked: a process that is still unreaped afterwards was
    // unreaped then too, so /proc/<pid> was this process and its state tells whether it has
    // ended and only waits for its parent.
    const auto now = read_process_identity(static_cast<std::uint32_t>(pid_));
    if (pidfd_send_signal(fd_, 0) != 0 && errno != EPERM) return false;
    return !(now && has_ended(now->state));
  }

  SignalResult signal_if(const ProcessIdentity& expected, int signal) override {
    // While the descriptor's process has not been reaped, /proc/<pid> is that process; once it
    // has, the signal below fails with ESRCH whatever /proc shows.
    const auto now = read_process_identity(static_cast<std::uint32_t>(pid_));
    // A process that is ending, or has ended and waits for its parent, no longer shows its
    // executable (it goes before the process turns into a zombie). It has ended all the same (a
    // shell whose last child was just signalled often does so by itself), which is not another
    // program taking its place: a new program would show its own executable.
    if (now && now->start_ticks == expected.start_ticks && (has_ended(now->state) || (expected.exe && !now->exe))) {
      return SignalResult::failed(ESRCH);
    }
    if (!now || !expected.matches(ProcessIdentity::of(*now))) return SignalResult::not_that_process();
    if (pidfd_send_signal(fd_, signal) == 0) return SignalResult::sent();
    return SignalResult::failed(errno);
  }

  bool matches(const ProcessIdentity& expected) const {
    const auto now = read_process_identity(static_cast<std::uint32_t>(pid_));
    return now && expected.matches(ProcessIdentity::of(*now));
  }

 private:
  int fd_;
  std::int32_t pid_;
};

class PidfdSignaller final : public ProcessSignaller {
 public:
  std::expected<std::unique_ptr<ProcessHandle>, int> open(std::int32_t pid,
                                                          const ProcessIdentity& expected) override {
    if (pid <= 1) return std::unexpected(EINVAL);
    const int fd = pidfd_open(pid);
    if (fd < 0) {
      if (errno == ESRCH) return nullptr;
      return std::unexpected(errno);
    }
    auto handle = std::make_unique<PidfdHandle>(fd, pid);
    // Checked after the descriptor is taken: a match means the descriptor holds this process.
    if (!handle->matches(expected)) return nullptr;
    return handle;
  }
};

}  // namespace

std::shared_ptr<ProcessSignaller> new_system_process_signaller() { return std::make_shared<PidfdSignaller>(); }

}  // namespace tidora
