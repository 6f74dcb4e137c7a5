// Runs one command once and prints "<wall seconds> <peak RSS KiB> <exit status> <CPU seconds>"
// (user and system) for the scripts in bench/. The command's output goes to /dev/null.
//
// The peak is the kernel's accounting of the finished child (wait4). It also counts the pages
// the child had before it replaced itself, which for a plain fork is this small program's own
// few: so the child is started with fork, not with a vfork-style spawn that would count all of
// this process's memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: measure_run COMMAND [ARG ...]\n", stderr);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvp(argv[1], argv + 1);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) {
    std::perror("wait4");
    return 1;
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  std::printf("%.6f %ld %d %.6f\n", wall.count(), usage.ru_maxrss, code,
              seconds(usage.ru_utime) + seconds(usage.ru_stime));
  return 0;
}
