#include "platform/automation.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "core/home.h"
#include "platform/admin_runner.h"
#include "platform/linux/freedesktop_trash.h"
#include "platform/linux/linux_process_table.h"

namespace tidora {
namespace {

std::string bundle_prefix(std::string bundle_path) {
  while (bundle_path.size() > 1 && bundle_path.back() == '/') bundle_path.pop_back();
  return bundle_path + "/";
}

class SystemAutomation final : public Automation {
 public:
  Status trash_item(const std::string& path) override {
    const auto home = user_home_dir();
    if (!home) return std::unexpected(user_error_new(codes::kMoveToTrashFailed, "无法获取用户主目录"));
    auto moved = move_to_home_trash(path, *home, std::time(nullptr));
    if (!moved) {
      const std::string reason = moved.error().text();
      return std::unexpected(user_error_with_param(codes::kMoveToTrashFailed, reason, "reason", reason));
    }
    return {};
  }

  IoResult<void> rename_no_replace(const std::string& from, const std::string& to) override {
    return rename_without_replacing(from, to);
  }

  IoResult<ChildOutput> run_as_administrator(const std::string& shell_command) override {
    return tidora::run_as_administrator(shell_command);
  }

  std::vector<ProcessInfo> bundle_processes(const std::string& bundle_path) override {
    const std::string prefix = bundle_prefix(bundle_path);
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    LinuxProcessTable table;
    table.refresh();
    std::vector<ProcessInfo> out;
    for (const auto& process : table.processes()) {
      if (process.uid == uid && process.exe && process.exe->starts_with(prefix)) out.push_back(process);
    }
    return out;
  }

  IoResult<void> request_quit(const ProcessInfo& process) override {
    if (process.pid <= 1) return std::unexpected(IoError::from_errno(EINVAL));
    // The descriptor pins the process: once it is open, the pid cannot name another one.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process.pid), 0));
    if (fd < 0) {
      if (errno == ESRCH) return {};
      return std::unexpected(IoError::from_errno(errno));
    }
    LinuxProcessTable table;
    table.refresh();
    const ProcessInfo* now = table.find(process.pid);
    IoResult<void> result;
    if (now != nullptr && now->start_time == process.start_time && now->exe == process.exe) {
      if (::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) != 0 && errno != ESRCH) {
        result = std::unexpected(IoError::from_errno(errno));
      }
    }
    ::close(fd);
    return result;
  }

  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Automation& system_automation() {
  static SystemAutomation automation;
  return automation;
}

}  // namespace tidora
