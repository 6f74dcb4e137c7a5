/*
 * POSIX implementation of ChildRunner. A bare program name is looked up on the command's own PATH,
 * and the program is spawned with stdout and stderr on pipes and stdin on a pipe or /dev/null.
 * Output is collected with poll until every pipe closes or the deadline passes; on timeout the
 * child is killed. The child is always reaped, recording its exit code or terminating signal.
 * Helpers read and edit environments held as "NAME=value" strings.
 */
#include "platform/child_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace tidora {
namespace {

// Closes a descriptor once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Both ends get O_CLOEXEC, so only the copies that dup2 places on fds 0 to 2 survive into the
// child; on failure errno is left for the caller.
bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    // The child starts with an empty signal mask and default dispositions, whatever this
    // process has blocked or ignored (SIGPIPE especially).
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    // SIGKILL and SIGSTOP cannot be given a disposition, so they are left out of the default set.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr_, &empty);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class PosixChildRunner final : public ChildRunner {
 public:
  IoResult<ChildOutput> run(const ChildCommand& command) override {
    std::string program = command.program;
    // PATH is taken from the command's environment, not this process's; with no PATH entry the
    // lookup fails with ENOENT.
    if (program.find('/') == std::string::npos) {
      const auto path_value = env_entry(command.env, "PATH").value_or("");
      auto found = resolve_in_path(program, path_value);
      if (!found) return std::unexpected(IoError::from_errno(ENOENT));
      program = *found;
    }

    Fd out_r, out_w, err_r, err_w, in_r, in_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
      return std::unexpected(IoError::from_errno(errno));
    }
    if (command.stdin_text && !make_pipe(in_r, in_w)) return std::unexpected(IoError::from_errno(errno));

    SpawnActions actions;
    if (command.stdin_text) {
      posix_spawn_file_actions_adddup2(actions.get(), in_r.fd, STDIN_FILENO);
    } else {
      // Without input text the child reads /dev/null, getting EOF instead of this process's stdin.
      posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(actions.get(), out_w.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err_w.fd, STDERR_FILENO);
    SpawnAttr attr;

    std::vector<char*> argv;
    // argv[0] stays the name as given, while the resolved path is what gets executed.
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno.
    const int rc = posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
    if (rc != 0) return std::unexpected(IoError::from_errno(rc));
    // The parent must close its copies of the child's ends, or the read pipes would never reach
    // EOF and collect would wait until the deadline.
    out_w.reset();
    err_w.reset();
    in_r.reset();

    ChildOutput output;
    std::optional<Clock::time_point> deadline;
    // With no time limit there is no deadline, and poll waits indefinitely.
    if (command.time_limit) deadline = Clock::now() + *command.time_limit;
    collect(out_r, err_r, in_w, command.stdin_text ? *command.stdin_text : std::string(), deadline, output);
    if (output.timed_out) {
      // Not yet reaped, so the pid is still this child's.
      ::kill(pid, SIGKILL);
    }

    int status = 0;
    // Reaping is retried on EINTR so the child never lingers as a zombie.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
    // Exactly one of exit_code and signal is set for a normal end; a timed-out child reports
    // signal 9.
    if (WIFEXITED(status)) {
      output.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      output.signal = WTERMSIG(status);
    }
    return output;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Reads both pipes (and feeds stdin) until the child closes them, so neither side can fill
  // up and stall the other, or until the deadline passes (then `timed_out` is set).
  static void collect(Fd& out_r, Fd& err_r, Fd& in_w, const std::string& input,
                      std::optional<Clock::time_point> deadline, ChildOutput& output) {
    // Counts how many input bytes have been sent, so partial writes resume at the right offset.
    std::size_t written = 0;
    if (in_w.fd >= 0) {
      ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
      // Empty input closes stdin at once, so the child sees EOF immediately.
      if (input.empty()) in_w.reset();
    }
    char buf[65536];
    while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
      pollfd fds[3];
      int n = 0;
      int out_i = -1, err_i = -1, in_i = -1;
      if (out_r.fd >= 0) { out_i = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
      if (err_r.fd >= 0) { err_i = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
      if (in_w.fd >= 0) { in_i = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
      int wait_ms = -1;
      if (deadline) {
        // Rounded up so that, for example, 0.4 ms left waits 1 ms instead of spinning with a zero
        // timeout.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          output.timed_out = true;
          return;
        }
        // Capped at 60000 ms to fit poll's int argument; the deadline is checked again on each
        // pass.
        wait_ms = static_cast<int>(std::min<long long>(left, 60000));
      }
      const int ready = ::poll(fds, n, wait_ms);
      if (ready < 0) {
        // Any poll error other than EINTR ends collection and keeps whatever was read so far.
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) continue;
      auto drain = [&](int index, Fd& fd, std::string& sink) {
        // Hang-up also appears in revents; the read then returns 0 and that end is closed. EINTR
        // and EAGAIN keep it open.
        if (index < 0 || fds[index].revents == 0) return;
        const ssize_t got = ::read(fd.fd, buf, sizeof buf);
        if (got > 0) {
          sink.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          fd.reset();
        }
      };
      drain(out_i, out_r, output.out);
      drain(err_i, err_r, output.err);
      if (in_i >= 0 && fds[in_i].revents != 0) {
        const ssize_t put = ::write(in_w.fd, input.data() + written, input.size() - written);
        if (put > 0) written += static_cast<std::size_t>(put);
        // Stdin is closed once all input is written or on a hard write error, which gives the
        // child EOF.
        if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) in_w.reset();
      }
    }
  }
};

}  // namespace

ChildRunner& system_child_runner() {
  static PosixChildRunner runner;
  return runner;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Replaces the first entry whose name matches up to '=', so setting "PATH" leaves "PATHX=1" alone;
// with no match it appends.
void set_env_entry(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

std::optional<std::string> env_entry(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      // "PATH=" yields an empty string, which differs from a missing entry (nullopt).
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Empty PATH entries are skipped rather than taken as the current folder. For
// "/usr/local/bin::/usr/bin" and "sh", "/usr/local/bin/sh" is tried first, then "/usr/bin/sh".
std::optional<std::string> resolve_in_path(std::string_view program, std::string_view path_value) {
  if (program.empty()) return std::nullopt;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view dir = path_value.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      struct stat st {};
      // access may grant X_OK to root even when no execute bit is set, so at least one execute bit
      // is required as well.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0 &&
          (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
        return candidate;
      }
    }
    // A trailing ':' sets start to the string's size, giving one more empty entry, which is
    // skipped.
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace tidora
