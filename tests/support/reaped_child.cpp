/*
 * Starts a child with posix_spawn, opens a pidfd for it, and runs a reaper thread blocked in
 * waitpid. reaped_, guarded by mutex_ and announced through changed_, connects the reaper to
 * signal() and wait_reaped(). Signals go through the pidfd, so they can never reach a reused pid.
 * The destructor kills the child, joins the reaper and closes the pidfd. The free helpers copy
 * system programs under chosen names and read /proc/<pid>/stat, exe and comm.
 */
#include "support/reaped_child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tidora::testing {
namespace fs = std::filesystem;

ReapedChild::ReapedChild(const std::vector<std::string>& argv, bool own_process_group) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn needs a null-terminated argument vector. The pointers point into `argv`, which
  // outlives the call.
  args.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_process_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Process group 0 makes the child's own pid its group id.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  // args[0] is used as a path; posix_spawn does no PATH search. The child inherits this process's
  // environment.
  const int spawned = posix_spawn(&pid_, args[0], nullptr, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::runtime_error("posix_spawn failed for " + argv.at(0));
  // Taken before the reaper starts: the child cannot have been reaped yet, so the descriptor
  // is surely this child's.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  reaper_ = std::thread([this] {
    int status = 0;
    // The wait is retried only on EINTR. Any other error also ends the loop, and reaped_ is set
    // either way.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    reaped_ = true;
    changed_.notify_all();
  });
}

ReapedChild::~ReapedChild() {
  // SIGKILL wakes the blocked reaper, so join() can return. signal() skips a child that was
  // already reaped.
  signal(SIGKILL);
  reaper_.join();
  if (pidfd_ >= 0) ::close(pidfd_);
}

void ReapedChild::signal(int signal) {
  std::lock_guard lock(mutex_);
  // The pidfd keeps referring to this child even after its pid has been freed, so a race with the
  // reaper cannot hit another process.
  if (reaped_ || pidfd_ < 0) return;
  ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0);
}

bool ReapedChild::wait_reaped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups; a timeout with reaped_ still false returns
  // false.
  return changed_.wait_for(lock, timeout, [this] { return reaped_; });
}

fs::path make_sleeper(const fs::path& dir, const std::string& name) {
  // For example, dir /tmp/x and name s1 give /tmp/x/Foo.app/Contents/MacOS/s1.
  const fs::path folder = dir / "Foo.app" / "Contents" / "MacOS";
  fs::create_directories(folder);
  const fs::path path = folder / name;
  // With default options copy_file throws when the target already exists, so each name can be made
  // only once per dir.
  fs::copy_file("/bin/sleep", path);
  return path;
}

fs::path make_shell(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  const fs::path path = dir / name;
  fs::copy_file("/bin/sh", path);
  return path;
}

std::string unique_process_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // Keeping the tail keeps the pid and counter that make the name unique. For example, prefix
  // "tidora-sleeper-" with pid 123456 and counter 0 gives "tidora-sleeper-23456x0" (22 bytes), cut
  // to "sleeper-23456x0".
  std::string name = prefix + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
  if (name.size() > 15) name = name.substr(name.size() - 15);
  return name;
}

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/<pid>/stat after the name, which may hold spaces and parentheses itself.
std::istringstream stat_fields(pid_t pid) {
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  // The last ')' ends the name, even when the name contains one. Without a ')' (for example, a
  // process that vanished), the stream is empty and every read fails.
  const auto close = stat.rfind(')');
  return std::istringstream(close == std::string::npos ? std::string() : stat.substr(close + 1));
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    std::istringstream fields = stat_fields(pid);
    char state = 0;
    pid_t ppid = 0;
    // The state letter comes before the ppid. A failed read skips that entry.
    if (fields >> state >> ppid && ppid == parent) children.push_back(pid);
  }
  return children;
}

bool wait_until(const std::function<bool()>& ready) {
  // 1000 tries 10 ms apart, about 10 s plus the time `ready` itself takes.
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool wait_for_program(pid_t pid, const fs::path& exe) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  // The kernel keeps the first 15 bytes of the file name.
  const std::string name = exe.filename().string().substr(0, 15);
  std::error_code error;
  // The kernel shows the resolved path (/bin/sleep may be /usr/bin/sleep).
  const fs::path resolved = fs::canonical(exe, error);
  if (error) return false;
  return wait_until([&] {
    std::error_code read_error;
    // A read error or a path mismatch means the exec has not happened yet, so polling continues.
    if (fs::read_symlink(proc / "exe", read_error) != resolved || read_error) return false;
    std::string comm = read_text(proc / "comm");
    // comm ends with a newline, which the kernel-truncated name lacks.
    if (comm.ends_with('\n')) comm.pop_back();
    return comm == name;
  });
}

char process_state_of(pid_t pid) {
  std::istringstream fields = stat_fields(pid);
  char state = 0;
  fields >> state;
  return state;
}

std::uint64_t cpu_ticks_of(pid_t pid) {
  // The state and ten more fields, then utime and stime.
  std::istringstream fields = stat_fields(pid);
  std::string skipped;
  // Skips the state and ppid through cmajflt, 11 tokens, landing on utime (field 14), then stime.
  for (int i = 0; i < 11; ++i) fields >> skipped;
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  if (!(fields >> user >> system)) return 0;
  return user + system;
}

}  // namespace tidora::testing
