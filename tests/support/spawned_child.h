// A child process started by a test, always reaped by the test that started it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tidora::testing {

class SpawnedChild {
 public:
  // Starts argv[0] (a path) with the given arguments; throws when it cannot be started.
  explicit SpawnedChild(const std::vector<std::string>& argv);
  // Kills (SIGKILL) and reaps the child unless it was reaped already.
  ~SpawnedChild();
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the child has exited but leaves it unreaped (a zombie); false after ~10 s.
  bool wait_for_zombie() const;
  // Kills and reaps now; the exit status as waitpid gave it.
  int kill_and_reap();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace tidora::testing
