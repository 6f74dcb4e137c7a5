// Start-up of the desktop application: the one entry that both programs call.
#pragma once

#include <functional>
#include <memory>

#include "core/error.h"
#include "core/store.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/commands/folder_picker.h"
#include "desktop/shell_api.h"

namespace tidora {

// What the window shell supplies. The program `Tidora` fills it with the GTK shell; tests
// supply their own.
struct DesktopParts {
  // Creates the shell; called once, before anything else but the self-check.
  std::function<std::unique_ptr<ShellBackend>()> make_shell;
  // Builds the menu-bar menu and icon and starts the health monitor; called by the set-up
  // step on the main thread, after AppState is registered. May be empty.
  std::function<Status(ShellApp&)> start_tray;
  // The folder picker that grant_folder_access shows; none: that command fails.
  std::shared_ptr<FolderPicker> folder_picker;
  // What the commands reach beyond AppState; the defaults are the product's.
  CommandEnv commands;
};

// Makes this process the program whose whole tree of processes is protected as the program
// itself (own_process_tree): the program's entry calls it before anything starts.
void declare_desktop_program();

// Answers "--probe-sandbox" (anywhere among the arguments) with the self-check and returns.
// Otherwise claims the program's one instance in the user's session: when another instance
// holds it, that one is asked to show its window and the process ends with status 0. Then opens
// the store (a failure ends the process with status 101 and "无法初始化存储"
// on standard error), registers the services and hooks, builds the configuration on a thread
// with an 8 MiB stack and hands the main thread to the shell for good.
void run(int argc, char** argv, DesktopParts parts);

}  // namespace tidora

namespace tidora {

class Dispatcher;
class StateRegistry;

// The program's hooks. The set-up step creates AppState over a further handle to `db` and
// registers it in `states` (one already there stays), hands the shell's events, main thread
// and `picker` to the dispatcher, then calls `start_tray`. The window-event handler hides a
// window asked to close and keeps it while the menu-bar icon shows (the `TrayPresence` in
// `states` says so); otherwise it ends the program with status 0. The command handler is the dispatcher's. Another start
// of the program shows the main window.
ShellHooks desktop_hooks(SharedDatabase db, StateRegistry& states, std::shared_ptr<Dispatcher> dispatcher,
                         std::function<Status(ShellApp&)> start_tray, std::shared_ptr<FolderPicker> picker);

}  // namespace tidora
