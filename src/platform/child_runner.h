// Running other programs as child processes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tidora {

struct ChildCommand {
  // A name without "/" is looked up in the PATH of `env` (empty entries dropped), never in
  // ours; a name with "/" is used as it stands.
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // the child's whole environment, "NAME=value" entries
  std::optional<std::string> stdin_text;  // written to the child's stdin; /dev/null when none
  // Past this, the child is killed and the run ends with `timed_out` set; none: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ChildOutput {
  std::optional<int> exit_code;  // none when a signal ended the child
  std::optional<int> signal;
  std::string out;
  std::string err;
  bool timed_out = false;  // killed at the command's time limit; out and err hold what came before

  bool success() const { return exit_code == 0; }
};

class ChildRunner {
 public:
  virtual ~ChildRunner() = default;
  // Runs the command to its end (or its time limit) and collects both pipes. Fails only when
  // the program cannot be found or started (ENOENT when no PATH entry holds it).
  virtual IoResult<ChildOutput> run(const ChildCommand& command) = 0;
};

// The runner over posix_spawn.
ChildRunner& system_child_runner();

// Our own environment as "NAME=value" entries.
std::vector<std::string> current_environment();
// `env` with NAME set to value (replacing an existing entry, else appended).
void set_env_entry(std::vector<std::string>& env, std::string_view name, std::string_view value);
// The value of NAME in `env`, or none.
std::optional<std::string> env_entry(const std::vector<std::string>& env, std::string_view name);

// The first PATH entry (empty entries dropped) holding an executable regular file `program`.
std::optional<std::string> resolve_in_path(std::string_view program, std::string_view path_value);

}  // namespace tidora
