// The process table read from /proc.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/linux/proc_parse.h"
#include "platform/process_table.h"

namespace tidora {

// One process read now by the table's own rules (pid, parent, name, executable, state, start
// time; no usage figures), or none when no process holds the pid.
std::optional<ProcessInfo> read_process_identity(std::uint32_t pid, const std::string& proc_root = "/proc");

class LinuxProcessTable final : public ProcessTable {
 public:
  // `proc_root` is "/proc" except in tests. `kept_files` is the most descriptors the table keeps
  // open between readings; by default a share of this program's limit.
  explicit LinuxProcessTable(std::string proc_root = "/proc", std::optional<std::size_t> kept_files = std::nullopt);
  ~LinuxProcessTable() override;
  LinuxProcessTable(const LinuxProcessTable&) = delete;
  LinuxProcessTable& operator=(const LinuxProcessTable&) = delete;

  void refresh() override;
  void take_cpu_baseline() override;
  const std::vector<ProcessInfo>& processes() const override { return processes_; }

  // How many descriptors the table holds open now (for tests).
  std::size_t kept_files() const { return kept_count_; }

 private:
  // What a process keeps until it runs another program: its name as the kernel keeps it, its
  // program and its owner.
  struct Identity {
    std::string comm;
    std::optional<std::string> exe;
    std::optional<std::uint32_t> uid;
  };
  // Read for a process that is new, or that runs another program now.
  static Identity read_identity(int proc_fd, std::string_view dir, const ProcStat& stat, std::string& buf);
  // A process's stat and statm files stay open from one reading to the next, so that a reading
  // of a known process costs one read per file instead of an open, a read and a close; looking
  // the path up again is most of the cost. The descriptors belong to the process they were
  // opened for: once it has ended they read nothing, and a new process under the same pid is
  // opened afresh.
  struct KeptFiles {
    std::uint64_t start_ticks = 0;
    std::uint64_t pass = 0;  // the latest reading that saw the process
    int stat = -1;
    int statm = -1;
  };
  // The stat line of the process `pid` (folder `dir`), through its kept descriptor when it has
  // one; a descriptor is kept for it while the budget allows.
  std::optional<ProcStat> read_stat(int proc_fd, std::string_view dir, std::uint32_t pid, std::string& buf);
  // The statm line of `pid`, read the same way; the stat line was read just before.
  bool read_statm(int proc_fd, std::string_view dir, std::uint32_t pid, std::string& buf);
  // Closes the descriptors of processes the latest reading did not see.
  void forget_unseen();
  void close_kept(KeptFiles& files);
  int keep(int fd);

  std::size_t kept_budget_ = 0;
  std::size_t kept_count_ = 0;
  std::uint64_t pass_ = 0;
  std::unordered_map<std::uint32_t, KeptFiles> kept_;

  std::string root_;
  std::uint64_t boot_time_ns_ = 0;
  long ticks_per_second_ = 100;
  std::uint64_t page_size_ = 4096;
  std::vector<ProcessInfo> processes_;
  // CPU ticks at the previous refresh, by (pid, start ticks) so a reused pid starts afresh.
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> previous_ticks_;
  std::chrono::steady_clock::time_point previous_refresh_{};
  // What a process keeps until it runs another program, by (pid, start ticks).
  std::map<std::pair<std::uint32_t, std::uint64_t>, Identity> identities_;
};

}  // namespace tidora
