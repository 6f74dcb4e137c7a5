// A child process started by a test with a thread of its own that reaps it the moment it ends,
// so that a killed child never lingers as a zombie that still answers signal 0.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tidora::testing {

class ReapedChild {
 public:
  // Starts argv[0] (a path) with the given arguments; throws when it cannot be started. With
  // `own_process_group`, the child leads a process group of its own in our session, as a shell
  // with job control starts a command.
  explicit ReapedChild(const std::vector<std::string>& argv, bool own_process_group = false);
  // Kills the child (through a pid file descriptor, so never another process) unless it ended,
  // and waits for its reaper.
  ~ReapedChild();
  ReapedChild(const ReapedChild&) = delete;
  ReapedChild& operator=(const ReapedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal` to this child only; nothing once it has been reaped.
  void signal(int signal);
  // True once the child has ended and been reaped; waits up to `timeout` for that.
  bool wait_reaped(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reaped_ = false;
  std::thread reaper_;
};

// A copy of /bin/sleep at <dir>/Foo.app/Contents/MacOS/<name>: a process name no other test or
// program uses, inside an application bundle.
std::filesystem::path make_sleeper(const std::filesystem::path& dir, const std::string& name);
// A copy of /bin/sh at <dir>/<name>, for parents and supervisors with names of their own.
std::filesystem::path make_shell(const std::filesystem::path& dir, const std::string& name);
// A name unique to this test run (the prefix, our pid and a counter), at most 15 bytes so the
// kernel keeps it whole.
std::string unique_process_name(const std::string& prefix);

// The children of `parent` in the live process table.
std::vector<pid_t> children_of(pid_t parent);
// Polls until `ready` holds (true) or about 10 s passed (false).
bool wait_until(const std::function<bool()>& ready);
// Waits (as wait_until) until `pid` has finished starting `exe`. The kernel shows the new
// executable a moment before it gives the process the new program's name, so a check of the
// path alone can still read the old name, which a later look would call another process.
bool wait_for_program(pid_t pid, const std::filesystem::path& exe);
// The CPU time (user and system, in clock ticks) that `pid` has used; 0 when it cannot be read.
std::uint64_t cpu_ticks_of(pid_t pid);
// The state letter of `pid` ('R', 'S', 'Z', ...); 0 when it cannot be read.
char process_state_of(pid_t pid);

}  // namespace tidora::testing
