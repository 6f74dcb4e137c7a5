// The command table of the page: the 21 commands, how each runs (as a task on the runtime or
// answered at once), their arguments and how their replies and rejections travel.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "desktop/commands/folder_picker.h"
#include "desktop/main_thread.h"
#include "desktop/shell_api.h"
#include "desktop/state_registry.h"
#include "engine/cache/cache_scanners.h"
#include "engine/docker/docker.h"
#include "engine/operation/operation_executor.h"

namespace tidora {

// The rejection of a command that needs AppState before it is registered.
std::string state_not_managed_text(std::string_view command);

// What the commands reach beyond AppState. The defaults are the product's; the IPC test driver
// points the tool searches at fake programs.
struct CommandEnv {
  DockerTool docker;
  std::optional<CacheScanEnv> cache_scan;  // none: the system's
  ExecutorEnv executor;
};

// The product's reach, except that Docker and the cache tools are looked for in `tools` before
// anywhere else: the test drivers put fake programs there.
CommandEnv command_env_with_tools(const std::string& tools);

// The runtime that command tasks run on (one per process, never destroyed).
Runtime& command_runtime();

class Dispatcher {
 public:
  Dispatcher(StateRegistry& states, Runtime& runtime, CommandEnv env = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Binds what the shell provides once its event loop runs: the event sender and the main
  // thread (both must live as long as the process) and the folder picker. Until then events
  // are dropped and grant_folder_access fails.
  void attach(EventEmitter* events, MainThread* main_thread, std::shared_ptr<FolderPicker> picker);

  // Handles one page call. False when the name is no command: the call is left untouched and
  // the shell rejects it with command_not_found_text. Otherwise the call's responder is taken
  // and answered exactly once: before returning for the commands answered at once, from a
  // runtime thread for the others.
  bool invoke(PageCall& call);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

struct AppState;
// One call as a command body sees it: its name, the calling window and its arguments.
struct CallInput;
using CommandBody = Reply (*)(Dispatcher::Impl& impl, const CallInput& in, AppState* state);

enum class CommandRun { Task, AtOnce };

// Where a task runs, so that one slow call never holds up the commands that have nothing to do
// with it.
enum class CommandLane {
  Short,   // store and registry work: straight onto the task pool
  System,  // the shared system reader: one at a time, on the blocking pool; calls that wait for
           // their turn hold no thread
  Long,    // children, long walks or the user: a few at once per command, on the blocking pool
};

// One row of the command table.
struct CommandEntry {
  std::string_view name;
  CommandRun run = CommandRun::Task;  // as a task on the runtime, or answered at once
  bool uses_state = true;             // looks up AppState before reading its arguments
  CommandBody body = nullptr;
  CommandLane lane = CommandLane::Short;
};

// The 21 commands in table order.
std::span<const CommandEntry> command_table();
// The command named exactly `name` (byte for byte, case-sensitive), or null.
const CommandEntry* find_command(std::string_view name);

}  // namespace tidora
