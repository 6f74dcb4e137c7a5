/*
 * Starts a child process with posix_spawn, passing it this process's environment; argv[0] is used
 * as a path, with no PATH search. wait_for_zombie polls with waitid and WNOWAIT, so the exited
 * child stays a zombie and its pid stays taken. kill_and_reap sends SIGKILL and reaps, and reaped_
 * stops the destructor from doing it twice.
 */
#include "support/spawned_child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tidora::testing {

SpawnedChild::SpawnedChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawn takes non-const char pointers; the strings in argv outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv.at(0));
}

SpawnedChild::~SpawnedChild() {
  if (!reaped_) kill_and_reap();
}

bool SpawnedChild::wait_for_zombie() const {
  for (int i = 0; i < 1000; ++i) {
    siginfo_t info{};
    // WNOWAIT looks without reaping.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      return true;
    }
    // 1000 tries of 10 ms each gives the roughly 10 s limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int SpawnedChild::kill_and_reap() {
  if (reaped_) return 0;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Retries only when interrupted by a signal; any other failure leaves status at 0.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

}  // namespace tidora::testing
