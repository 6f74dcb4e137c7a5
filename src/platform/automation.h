// What the uninstaller and the graceful quit ask of the desktop: moving items to the user's
// Trash, one move as the administrator, and asking an application to quit. One interface, the
// system's implementation beside it, recording fakes in tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/child_runner.h"
#include "platform/pinned_fs.h"
#include "platform/process_table.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kMoveToTrashFailed{"move_to_trash_failed"};
}  // namespace codes

class Automation {
 public:
  virtual ~Automation() = default;

  // The desktop's own "move to Trash" of exactly the pinned object: it goes into the user's Trash
  // under a name that is free there, renamed relative to its open folder, never replacing
  // anything. Errors as PinnedFs gives them (ESTALE, ELOOP, ENOENT), EACCES or EPERM when only
  // the administrator may move it, ENOTDIR without a home folder.
  virtual IoResult<void> trash_item(const PinnedPath& item) = 0;

  // Runs one shell command as the administrator after the system's password prompt. A dismissed
  // prompt is a failed run whose standard error holds "User canceled"; fails only when the
  // prompt cannot be started.
  virtual IoResult<ChildOutput> run_as_administrator(const std::string& shell_command) = 0;

  // The current user's processes whose executable lies inside `bundle_path` ("<bundle>/…"),
  // read afresh, in the table's order.
  virtual std::vector<ProcessInfo> bundle_processes(const std::string& bundle_path) = 0;

  // All of the current user's processes, read afresh, in the table's order.
  virtual std::vector<ProcessInfo> user_processes() { return {}; }

  // Asks the process to end (SIGTERM) when it is still the one read: same pid and start time,
  // checked right before the signal. A process that has gone meanwhile is not an error; the
  // error carries the system's refusal.
  virtual IoResult<void> request_quit(const ProcessInfo& process) = 0;

  virtual void pause(std::chrono::milliseconds duration) = 0;
};

// The freedesktop home Trash, pkexec, the live process table and real sleeps.
Automation& system_automation();

}  // namespace tidora
