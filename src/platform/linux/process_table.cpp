#include "platform/linux/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>

#include "platform/linux/proc_parse.h"

namespace tidora {
namespace {

constexpr std::uint64_t kNs = 1'000'000'000;

// When the machine booted, in nanoseconds of the wall clock. /proc/stat's btime gives it in whole
// seconds, cut short, which made every start time up to a second early and a process started a
// moment ago look a second older. The seconds still come from btime; the wall clock less the
// time since boot gives the fraction that btime leaves out. It moves whenever the wall clock is
// stepped, so it is taken once per program: every start time, and so every process identity,
// stays stable for the program's life. A `root` other than /proc (a test's) has only its btime.
std::uint64_t boot_time_ns_once(const std::string& root) {
  const auto btime_ns = [&root] {
    const auto text = read_small_file(root + "/stat");
    return (text ? parse_boot_time(*text).value_or(0) : 0) * kNs;
  };
  if (root != "/proc") return btime_ns();
  static const std::uint64_t boot_ns = [&] {
    const std::uint64_t whole = btime_ns();
    timespec wall{}, since_boot{};
    if (whole == 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0 ||
        ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
      return whole;
    }
    const auto ns = [](const timespec& t) {
      return static_cast<std::uint64_t>(t.tv_sec) * kNs + static_cast<std::uint64_t>(t.tv_nsec);
    };
    if (ns(wall) <= ns(since_boot)) return whole;
    return whole + (ns(wall) - ns(since_boot)) % kNs;
  }();
  return boot_ns;
}

// Descriptors the table leaves for everything else the program opens.
constexpr rlim_t kFilesLeftOver = 512;
// The most it keeps however high the limit.
constexpr rlim_t kMostKeptFiles = 65536;

// What the table may keep open: the program's limit less what it leaves over.
std::size_t default_kept_budget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= kFilesLeftOver) return 0;
  return static_cast<std::size_t>(std::min(limit.rlim_cur - kFilesLeftOver, kMostKeptFiles));
}

// The path of `file` ("stat", "statm", "status") of the process folder `dir`, relative to the
// process folders' root; false when it does not fit.
using ProcessFilePath = char[48];
bool process_file_path(std::string_view dir, const char* file, ProcessFilePath& path) {
  const int len = std::snprintf(path, sizeof path, "%.*s/%s", static_cast<int>(dir.size()), dir.data(), file);
  return len > 0 && static_cast<std::size_t>(len) < sizeof path;
}

// `file` of the process folder `dir` below `proc_fd`, opened for reading.
int open_process_file(int proc_fd, std::string_view dir, const char* file) {
  ProcessFilePath path;
  if (!process_file_path(dir, file, path)) return -1;
  return ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
}

// The whole of `file` of the process folder `dir` into `buf`, opened for this one read.
bool read_process_file(int proc_fd, std::string_view dir, const char* file, std::string& buf) {
  ProcessFilePath path;
  return process_file_path(dir, file, path) && read_proc_file_at(proc_fd, path, buf);
}

long clock_ticks_per_second() {
  const long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? t : 100;
}

// The parts of a process's identity that its stat line gives; `exe` is the executable's link.
void fill_identity(const ProcStat& stat, std::uint32_t pid, std::optional<std::string> exe, std::uint64_t boot_time_ns,
                   long ticks_per_second, ProcessInfo& info) {
  info.pid = pid;
  if (stat.ppid != 0) info.parent_pid = stat.ppid;
  info.exe = std::move(exe);
  info.name = complete_comm(stat.comm, info.exe);
  info.state = process_state_from_letter(stat.state);
  const auto ticks = static_cast<std::uint64_t>(ticks_per_second);
  info.start_time =
      (boot_time_ns + stat.start_ticks / ticks * kNs + stat.start_ticks % ticks * kNs / ticks) / kNs;
  info.start_ticks = stat.start_ticks;
}

// The executable of the process whose folder is `dir` below the open folder `proc_fd`; a kernel
// thread has none, so its link is not asked for.
std::optional<std::string> exe_of(int proc_fd, std::string_view dir, const ProcStat& stat) {
  if (stat.kernel_thread) return std::nullopt;
  return read_exe_link_at(proc_fd, std::string(dir) + "/exe");
}

// The stat line of one process, parsed; none when it ended meanwhile.
std::optional<ProcStat> read_stat_at(int proc_fd, std::string_view dir, std::string& buf) {
  if (!read_process_file(proc_fd, dir, "stat", buf)) return std::nullopt;
  return parse_proc_stat(buf);
}

}  // namespace

std::optional<ProcessInfo> read_process_identity(std::uint32_t pid, const std::string& proc_root) {
  std::optional<ProcessInfo> found;
  // One reader for the table and for the check made right before a signal, so that both see
  // the same identity.
  const int proc_fd = ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return std::nullopt;
  const std::string dir = std::to_string(pid);
  std::string buf;
  if (const auto stat = read_stat_at(proc_fd, dir, buf)) {
    ProcessInfo info;
    fill_identity(*stat, pid, exe_of(proc_fd, dir, *stat), boot_time_ns_once(proc_root), clock_ticks_per_second(),
                  info);
    found = std::move(info);
  }
  ::close(proc_fd);
  return found;
}

LinuxProcessTable::LinuxProcessTable(std::string proc_root, std::optional<std::size_t> kept_files)
    : kept_budget_(kept_files.value_or(default_kept_budget())), root_(std::move(proc_root)) {
  boot_time_ns_ = boot_time_ns_once(root_);
  ticks_per_second_ = clock_ticks_per_second();
  const long page = ::sysconf(_SC_PAGESIZE);
  page_size_ = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
}

LinuxProcessTable::~LinuxProcessTable() {
  for (auto& [pid, files] : kept_) close_kept(files);
}

void LinuxProcessTable::close_kept(KeptFiles& files) {
  for (int* fd : {&files.stat, &files.statm}) {
    if (*fd >= 0) {
      ::close(*fd);
      --kept_count_;
      *fd = -1;
    }
  }
}

int LinuxProcessTable::keep(int fd) {
  if (fd >= 0) ++kept_count_;
  return fd;
}

std::optional<ProcStat> LinuxProcessTable::read_stat(int proc_fd, std::string_view dir, std::uint32_t pid,
                                                     std::string& buf) {
  if (const auto it = kept_.find(pid); it != kept_.end()) {
    if (it->second.stat >= 0 && read_open_proc_file(it->second.stat, buf)) {
      auto stat = parse_proc_stat(buf);
      if (stat && stat->start_ticks == it->second.start_ticks) {
        it->second.pass = pass_;
        return stat;
      }
    }
    // The process it was opened for has ended; the pid may be another's now.
    close_kept(it->second);
    kept_.erase(it);
  }
  const int fd = open_process_file(proc_fd, dir, "stat");
  if (fd < 0) return std::nullopt;
  std::optional<ProcStat> stat;
  if (read_open_proc_file(fd, buf)) stat = parse_proc_stat(buf);
  if (stat && kept_count_ < kept_budget_) {
    kept_.insert_or_assign(pid, KeptFiles{stat->start_ticks, pass_, keep(fd), -1});
  } else {
    ::close(fd);
  }
  return stat;
}

bool LinuxProcessTable::read_statm(int proc_fd, std::string_view dir, std::uint32_t pid, std::string& buf) {
  const auto it = kept_.find(pid);
  if (it != kept_.end() && it->second.statm >= 0) return read_open_proc_file(it->second.statm, buf);
  const int fd = open_process_file(proc_fd, dir, "statm");
  if (fd < 0) return false;
  const bool ok = read_open_proc_file(fd, buf);
  // Kept only beside a kept stat file, which says whose it is.
  if (ok && it != kept_.end() && kept_count_ < kept_budget_) {
    it->second.statm = keep(fd);
  } else {
    ::close(fd);
  }
  return ok;
}

void LinuxProcessTable::forget_unseen() {
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->second.pass == pass_) {
      ++it;
    } else {
      close_kept(it->second);
      it = kept_.erase(it);
    }
  }
}

void LinuxProcessTable::take_cpu_baseline() {
  const auto now = std::chrono::steady_clock::now();
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> ticks;
  std::string buf;
  ++pass_;
  ProcFolder(root_).for_each_process([&](int proc_fd, std::string_view dir, std::uint32_t pid) {
    if (const auto stat = read_stat(proc_fd, dir, pid, buf)) ticks[{pid, stat->start_ticks}] = stat->cpu_ticks;
  });
  forget_unseen();
  previous_ticks_ = std::move(ticks);
  previous_refresh_ = now;
}

LinuxProcessTable::Identity LinuxProcessTable::read_identity(int proc_fd, std::string_view dir, const ProcStat& stat, std::string& buf) {
  Identity identity{stat.comm, exe_of(proc_fd, dir, stat), std::nullopt};
  if (stat.kernel_thread) {
    // A kernel thread runs as root; its folder's owner is that user, seen as its status file
    // would show it, for one call in place of three.
    struct stat st {};
    if (::fstatat(proc_fd, std::string(dir).c_str(), &st, 0) == 0) identity.uid = st.st_uid;
  } else if (read_process_file(proc_fd, dir, "status", buf)) {
    identity.uid = parse_status_real_uid(buf);
  }
  return identity;
}

void LinuxProcessTable::refresh() {
  const auto now = std::chrono::steady_clock::now();
  const bool first = previous_refresh_ == std::chrono::steady_clock::time_point{};
  const double elapsed = first ? 0.0 : std::chrono::duration<double>(now - previous_refresh_).count();

  std::vector<ProcessInfo> fresh;
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> ticks;
  std::string buf;
  std::map<std::pair<std::uint32_t, std::uint64_t>, Identity> identities;
  ++pass_;
  ProcFolder(root_).for_each_process([&](int proc_fd, std::string_view dir, std::uint32_t pid) {
    const auto stat = read_stat(proc_fd, dir, pid, buf);
    if (!stat) return;  // ended meanwhile
    const auto key = std::make_pair(pid, stat->start_ticks);
    // Owner and program are read once per process, and again when its name changes (it ran
    // another program); the rest comes from the stat line every time.
    // The earlier reading's record moves over as it is; a process that is new, or that runs
    // another program now, is read afresh.
    auto known = identities_.extract(key);
    const Identity& identity = !known.empty() && known.mapped().comm == stat->comm
                                   ? identities.insert(std::move(known)).position->second
                                   : identities.emplace(key, read_identity(proc_fd, dir, *stat, buf)).first->second;
    ProcessInfo info;
    // A zombie has let go of its program, as a fresh look at its link would find.
    const bool zombie = stat->state == 'Z';
    fill_identity(*stat, pid, zombie ? std::nullopt : identity.exe, boot_time_ns_, ticks_per_second_, info);
    info.uid = identity.uid;
    // A kernel thread has no memory of its own. The resident size is statm's, the exact count
    // that VmRSS shows too: stat's own figure is read without summing the counts each core
    // keeps, so it can be pages short. statm is a short line; status, many.
    if (!stat->kernel_thread && read_statm(proc_fd, dir, pid, buf)) {
      info.memory_bytes = parse_statm_resident_pages(buf).value_or(0) * page_size_;
    }

    ticks[key] = stat->cpu_ticks;
    if (const auto it = previous_ticks_.find(key); it != previous_ticks_.end() && elapsed > 0) {
      const std::uint64_t delta = stat->cpu_ticks >= it->second ? stat->cpu_ticks - it->second : 0;
      info.cpu_percent = static_cast<float>(static_cast<double>(delta) / static_cast<double>(ticks_per_second_) /
                                            elapsed * 100.0);
    }
    fresh.push_back(std::move(info));
  });
  forget_unseen();
  processes_ = std::move(fresh);
  identities_ = std::move(identities);  // ended processes are forgotten
  previous_ticks_ = std::move(ticks);
  previous_refresh_ = now;
}

std::unique_ptr<ProcessTable> new_system_process_table() { return std::make_unique<LinuxProcessTable>(); }

}  // namespace tidora
