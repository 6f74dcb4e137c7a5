// Parsers for the text files of /proc, kept pure so that odd inputs can be tested directly.
#pragma once

#include <dirent.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_table.h"
#include "platform/system_info.h"

namespace tidora {

// The fields of /proc/<pid>/stat that the process table uses.
struct ProcStat {
  std::string comm;  // between the first "(" and the last ")": the name may itself hold ")"
  char state = '?';
  std::uint32_t ppid = 0;
  std::uint64_t cpu_ticks = 0;    // utime + stime
  std::uint64_t start_ticks = 0;  // clock ticks after boot
  bool kernel_thread = false;     // run by the kernel itself: no program, no memory of its own
};
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The kernel's one-letter state.
ProcessState process_state_from_letter(char letter);

// The real user id of the "Uid:" line of /proc/<pid>/status.
std::optional<std::uint32_t> parse_status_real_uid(std::string_view text);

// The resident size ("VmRSS:" line) of /proc/<pid>/status, in bytes: the same count as the
// resident pages of statm, so one file gives both owner and size. None for a process without
// memory of its own (a kernel thread, a zombie).
std::optional<std::uint64_t> parse_status_resident_bytes(std::string_view text);

// The resident pages (second number) of /proc/<pid>/statm: the count VmRSS shows in kB.
std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view text);

// The boot time ("btime" line of /proc/stat) in seconds since the epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view text);

// The per-core `cpuN` lines of /proc/stat, in file order (the aggregate "cpu" line is
// skipped). A line with fewer than four counters or an unreadable one is left out.
std::vector<CpuTicks> parse_proc_stat_cores(std::string_view text);

// The figures of /proc/meminfo that the system-information reader uses, in bytes.
struct MemInfo {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
};
MemInfo parse_meminfo(std::string_view text);

// MemTotal − MemAvailable (0 when more is available than installed); none without both.
std::optional<std::uint64_t> meminfo_used(const MemInfo& info);

// Kernel task names hold at most this many bytes.
inline constexpr std::size_t kCommBytes = 15;

// The kernel keeps only the first 15 bytes of a name; when that is a prefix of the executable's
// file name, the file name is the real name.
std::string complete_comm(std::string_view comm, const std::optional<std::string>& exe);

// A listening socket of /proc/net/tcp or tcp6.
struct ListeningSocket {
  std::uint64_t inode = 0;
  std::uint16_t port = 0;
};
// The sockets in the listening state, in file order; the heading and damaged lines are left out.
std::vector<ListeningSocket> parse_listening_tcp(std::string_view text);

// The target of the `exe` link at `path` below the open folder `dir_fd` (AT_FDCWD: an absolute
// path), without the suffix a replaced executable gets; none when it cannot be read.
std::optional<std::string> read_exe_link_at(int dir_fd, const std::string& path);

// The NUL-separated arguments of a `cmdline` file.
std::vector<std::string> split_cmdline(std::string_view text);

// A whole file of /proc (whose sizes read as 0, so it is read to the end), or none when it
// cannot be opened or read.
std::optional<std::string> read_small_file(const std::string& path);

// The file `path` relative to the folder `dir_fd` into `buf` (whose storage is reused from call
// to call); false when it cannot be opened or read. A process's files of /proc are made whole
// on their first read, so when the buffer holds one, one open, one read and one close are all
// it costs: this runs for every process of the machine.
bool read_proc_file_at(int dir_fd, const char* path, std::string& buf);

// The whole of the open file `fd` from its start into `buf`, as read_proc_file_at reads it;
// false when it cannot be read (a process's file whose process has ended).
bool read_open_proc_file(int fd, std::string& buf);

// The folder of /proc (or a test's stand-in), open for the length of one reading.
class ProcFolder {
 public:
  explicit ProcFolder(const std::string& root) : dir_(::opendir(root.c_str())) {}
  ~ProcFolder() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  ProcFolder(const ProcFolder&) = delete;
  ProcFolder& operator=(const ProcFolder&) = delete;

  // Calls f(folder fd, pid text, pid) for each thread-group leader: /proc lists one folder per
  // process, not per thread.
  template <typename F>
  void for_each_process(F&& f) {
    if (dir_ == nullptr) return;
    const int fd = ::dirfd(dir_);
    while (const dirent* entry = ::readdir(dir_)) {
      const std::string_view name = entry->d_name;
      std::uint32_t pid = 0;
      const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (ec == std::errc{} && ptr == name.data() + name.size() && pid > 0) f(fd, name, pid);
    }
  }

 private:
  DIR* dir_;
};

}  // namespace tidora
