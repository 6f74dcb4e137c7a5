#include "platform/linux/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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

long clock_ticks_per_second() {
  const long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? t : 100;
}

// Pid, parent, name, executable, state and start time of the process in `dir`; the stat line
// when the process could be read. One reader for the table and for the check made right before
// a signal, so that both see the same identity.
std::optional<ProcStat> read_identity(const std::string& dir, std::uint32_t pid, std::uint64_t boot_time_ns,
                                      long ticks_per_second, ProcessInfo& info) {
  const auto stat_text = read_small_file(dir + "/stat");
  if (!stat_text) return std::nullopt;
  auto stat = parse_proc_stat(*stat_text);
  if (!stat) return std::nullopt;
  info.pid = pid;
  if (stat->ppid != 0) info.parent_pid = stat->ppid;
  info.exe = read_exe_link(dir + "/exe");
  info.name = complete_comm(stat->comm, info.exe);
  info.state = process_state_from_letter(stat->state);
  const auto ticks = static_cast<std::uint64_t>(ticks_per_second);
  info.start_time =
      (boot_time_ns + stat->start_ticks / ticks * kNs + stat->start_ticks % ticks * kNs / ticks) / kNs;
  info.start_ticks = stat->start_ticks;
  return stat;
}

}  // namespace

std::optional<ProcessInfo> read_process_identity(std::uint32_t pid, const std::string& proc_root) {
  ProcessInfo info;
  if (!read_identity(proc_root + "/" + std::to_string(pid), pid, boot_time_ns_once(proc_root),
                     clock_ticks_per_second(), info)) {
    return std::nullopt;
  }
  return info;
}

LinuxProcessTable::LinuxProcessTable(std::string proc_root) : root_(std::move(proc_root)) {
  boot_time_ns_ = boot_time_ns_once(root_);
  ticks_per_second_ = clock_ticks_per_second();
  if (const long p = ::sysconf(_SC_PAGESIZE); p > 0) page_size_ = static_cast<std::uint64_t>(p);
}

std::vector<std::uint32_t> LinuxProcessTable::list_pids() const {
  std::vector<std::uint32_t> pids;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(root_.c_str()));
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    std::uint32_t pid = 0;
    const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc{} && ptr == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

void LinuxProcessTable::refresh() {
  const auto now = std::chrono::steady_clock::now();
  const bool first = previous_refresh_ == std::chrono::steady_clock::time_point{};
  const double elapsed = first ? 0.0 : std::chrono::duration<double>(now - previous_refresh_).count();

  std::vector<ProcessInfo> fresh;
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> ticks;
  for (const std::uint32_t pid : list_pids()) {
    const std::string dir = root_ + "/" + std::to_string(pid);
    ProcessInfo info;
    const auto stat = read_identity(dir, pid, boot_time_ns_, ticks_per_second_, info);
    if (!stat) continue;  // ended meanwhile
    if (const auto status = read_small_file(dir + "/status")) info.uid = parse_status_real_uid(*status);
    if (const auto statm = read_small_file(dir + "/statm")) {
      info.memory_bytes = parse_statm_resident_pages(*statm).value_or(0) * page_size_;
    }

    const auto key = std::make_pair(pid, stat->start_ticks);
    ticks[key] = stat->cpu_ticks;
    if (const auto it = previous_ticks_.find(key); it != previous_ticks_.end() && elapsed > 0) {
      const std::uint64_t delta = stat->cpu_ticks >= it->second ? stat->cpu_ticks - it->second : 0;
      info.cpu_percent = static_cast<float>(static_cast<double>(delta) / static_cast<double>(ticks_per_second_) /
                                            elapsed * 100.0);
    }
    fresh.push_back(std::move(info));
  }
  processes_ = std::move(fresh);
  previous_ticks_ = std::move(ticks);
  previous_refresh_ = now;
}

std::unique_ptr<ProcessTable> new_system_process_table() { return std::make_unique<LinuxProcessTable>(); }

}  // namespace tidora
