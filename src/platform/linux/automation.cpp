/*
 * Linux implementation of Automation. It moves pinned items into the home Trash, runs shell
 * commands through the administrator runner, and lists processes owned by the effective user, or
 * only those whose executable lies inside a bundle folder. It asks a process to quit with SIGTERM
 * through a handle that pins it, and sleeps for pauses. Each process query takes a fresh snapshot
 * of the process table, and system_automation hands out one shared instance.
 */
#include "platform/automation.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "core/home.h"
#include "platform/admin_runner.h"
#include "platform/home_trash.h"
#include "platform/linux/freedesktop_trash.h"
#include "platform/linux/process_table.h"
#include "platform/process_signals.h"
#include "platform/user_folders.h"

namespace tidora {
namespace {

// Trailing slashes are dropped and exactly one is added, so "/opt/App.app//" gives
// "/opt/App.app/", and "/opt/App.app2/bin" does not match that prefix.
std::string bundle_prefix(std::string bundle_path) {
  while (bundle_path.size() > 1 && bundle_path.back() == '/') bundle_path.pop_back();
  return bundle_path + "/";
}

class SystemAutomation final : public Automation {
 public:
  IoResult<void> trash_item(const PinnedPath& item) override {
    const auto home = user_home_dir();
    // Without a home folder there is no Trash to move into, so the call fails with ENOTDIR.
    if (!home) return std::unexpected(IoError::from_errno(ENOTDIR));
    // The Trash lies where user_folders puts it for this home, and the current time becomes the
    // item's deletion date.
    auto moved = move_pinned_into_trash(system_pinned_fs(), item, user_folders(*home).trash, *home, std::time(nullptr));
    if (!moved) return std::unexpected(moved.error());
    return {};
  }

  IoResult<ChildOutput> run_as_administrator(const std::string& shell_command) override {
    return tidora::run_as_administrator(shell_command);
  }

  std::vector<ProcessInfo> bundle_processes(const std::string& bundle_path) override {
    const std::string prefix = bundle_prefix(bundle_path);
    std::vector<ProcessInfo> out;
    for (auto& process : user_processes()) {
      // Processes whose executable could not be read are never counted as part of the bundle.
      if (process.exe && process.exe->starts_with(prefix)) out.push_back(std::move(process));
    }
    return out;
  }

  std::vector<ProcessInfo> user_processes() override {
    // Ownership is judged by the effective uid, so processes of other users are left out.
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    LinuxProcessTable table;
    table.refresh();
    std::vector<ProcessInfo> out;
    for (const auto& process : table.processes()) {
      if (process.uid == uid) out.push_back(process);
    }
    return out;
  }

  IoResult<void> request_quit(const ProcessInfo& process) override {
    // The handle pins the process and the identity is checked right before the signal, so a
    // pid that was reused meanwhile is never reached.
    const auto identity = ProcessIdentity::of(process);
    auto handle = signaller_->open(static_cast<std::int32_t>(process.pid), identity);
    if (!handle) return std::unexpected(IoError::from_errno(handle.error()));
    // A null handle means the process had already exited, which counts as done.
    if (*handle == nullptr) return {};  // it has gone already
    const SignalResult sent = (*handle)->signal_if(identity, SIGTERM);
    // ESRCH here means the process ended between opening the handle and signalling it, so it is
    // treated as success too.
    if (sent.kind == SignalResult::Kind::Failed && sent.error != ESRCH) {
      return std::unexpected(IoError::from_errno(sent.error));
    }
    return {};
  }

  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  std::shared_ptr<ProcessSignaller> signaller_ = new_system_process_signaller();
};

}  // namespace

Automation& system_automation() {
  // A function-local static, built on first call; every caller shares it and its one signaller.
  static SystemAutomation automation;
  return automation;
}

}  // namespace tidora
