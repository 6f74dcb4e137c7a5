#include "platform/linux/process_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/reaped_child.h"
#include "support/spawned_child.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using testing::SpawnedChild;
using testing::TempDir;

TEST(LinuxProcessTable, ListsAChildWithItsIdentity) {
  TempDir dir;
  // A name longer than the kernel keeps, with a parenthesis that must not cut it short.
  const auto exe = dir / "a) b-long-sleeper-name";
  std::filesystem::copy_file("/bin/sleep", exe);
  const auto spawned = std::chrono::system_clock::now();
  SpawnedChild child({exe.string(), "30"});
  ASSERT_TRUE(testing::wait_for_program(child.pid(), exe));

  LinuxProcessTable table;
  table.refresh();
  const ProcessInfo* info = table.find(static_cast<std::uint32_t>(child.pid()));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->name, "a) b-long-sleeper-name");
  EXPECT_EQ(info->exe, exe.string());
  EXPECT_EQ(info->parent_pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(info->uid, getuid());
  EXPECT_GT(info->memory_bytes, 0u);
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(info->start_time, now);
  // The start is the second it began in, not up to one earlier: the kernel counts a process's
  // start in hundredths of a second.
  const auto earliest = std::chrono::duration_cast<std::chrono::seconds>(
      (spawned - std::chrono::milliseconds(20)).time_since_epoch());
  EXPECT_GE(info->start_time, static_cast<std::uint64_t>(earliest.count()));
  const std::uint64_t start = info->start_time;

  // A second table (a fresh read, as the live re-check does) sees the same start time.
  LinuxProcessTable other;
  other.refresh();
  table.refresh();
  ASSERT_NE(other.find(static_cast<std::uint32_t>(child.pid())), nullptr);
  EXPECT_EQ(other.find(static_cast<std::uint32_t>(child.pid()))->start_time, start);
  EXPECT_EQ(table.find(static_cast<std::uint32_t>(child.pid()))->start_time, start);

  child.kill_and_reap();
  table.refresh();
  EXPECT_EQ(table.find(static_cast<std::uint32_t>(child.pid())), nullptr);
}

TEST(LinuxProcessTable, RemovedExecutableKeepsItsPath) {
  // An upgrade that replaces a running program's file must not change the process's identity.
  TempDir dir;
  const auto exe = dir / "replaced-sleeper";
  std::filesystem::copy_file("/bin/sleep", exe);
  SpawnedChild child({exe.string(), "30"});
  LinuxProcessTable table;
  table.refresh();
  ASSERT_NE(table.find(static_cast<std::uint32_t>(child.pid())), nullptr);
  std::filesystem::remove(exe);
  table.refresh();
  const ProcessInfo* info = table.find(static_cast<std::uint32_t>(child.pid()));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->exe, exe.string());
}

TEST(LinuxProcessTable, MeasuresCpuBetweenRefreshes) {
  SpawnedChild busy({"/bin/sh", "-c", "while :; do :; done"});
  SpawnedChild idle({"/bin/sleep", "30"});
  // Measured only once it sleeps: a sleeper still loading would use CPU between the samples.
  ASSERT_TRUE(testing::wait_for_program(idle.pid(), "/bin/sleep"));
  ASSERT_TRUE(testing::wait_until([&] { return testing::process_state_of(idle.pid()) == 'S'; }));
  LinuxProcessTable table;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point before_first = Clock::now();
  table.refresh();
  const Clock::time_point after_first = Clock::now();
  const std::uint64_t ticks_at_first = testing::cpu_ticks_of(busy.pid());
  // The first sight of a process has no earlier sample to measure against.
  ASSERT_NE(table.find(static_cast<std::uint32_t>(busy.pid())), nullptr);
  EXPECT_EQ(table.find(static_cast<std::uint32_t>(busy.pid()))->cpu_percent, 0.0f);
  // However slowly a loaded machine runs the spinning shell, it has used 0.3 s of CPU before the
  // second sample.
  const auto ticks_per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::cpu_ticks_of(busy.pid()) >= ticks_at_first + ticks_per_second * 3 / 10; }));
  const Clock::time_point before_second = Clock::now();
  table.refresh();
  const Clock::time_point after_second = Clock::now();
  const ProcessInfo* spinning = table.find(static_cast<std::uint32_t>(busy.pid()));
  const ProcessInfo* sleeping = table.find(static_cast<std::uint32_t>(idle.pid()));
  ASSERT_NE(spinning, nullptr);
  ASSERT_NE(sleeping, nullptr);
  EXPECT_GT(spinning->cpu_percent, 0.0f);
  // One core at most: the shell's CPU between its two readings fits in the time from the start
  // of the first refresh to the end of the second (plus a tick of rounding for each of its user
  // and system times), and the table divides by at least the time between the two refreshes.
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double rounding = 2.0 / static_cast<double>(ticks_per_second);
  const double most = 100.0 * (secs(after_second - before_first) + rounding) / secs(before_second - after_first);
  EXPECT_LE(spinning->cpu_percent, most);
  EXPECT_EQ(sleeping->cpu_percent, 0.0f);
}

TEST(LinuxProcessTable, BaselineStandsInForTheFirstRefresh) {
  SpawnedChild busy({"/bin/sh", "-c", "while :; do :; done"});
  SpawnedChild idle({"/bin/sleep", "30"});
  ASSERT_TRUE(testing::wait_for_program(idle.pid(), "/bin/sleep"));
  ASSERT_TRUE(testing::wait_until([&] { return testing::process_state_of(idle.pid()) == 'S'; }));
  LinuxProcessTable table;
  table.take_cpu_baseline();
  // The baseline lists nothing: the next refresh does.
  EXPECT_TRUE(table.processes().empty());
  const std::uint64_t ticks_at_baseline = testing::cpu_ticks_of(busy.pid());
  const auto ticks_per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::cpu_ticks_of(busy.pid()) >= ticks_at_baseline + ticks_per_second * 3 / 10; }));
  table.refresh();
  const ProcessInfo* spinning = table.find(static_cast<std::uint32_t>(busy.pid()));
  const ProcessInfo* sleeping = table.find(static_cast<std::uint32_t>(idle.pid()));
  ASSERT_NE(spinning, nullptr);
  ASSERT_NE(sleeping, nullptr);
  EXPECT_GT(spinning->cpu_percent, 0.0f);
  EXPECT_EQ(sleeping->cpu_percent, 0.0f);
}

// The figure of `field` (1-based) of a whitespace-separated /proc file, or of the line that
// starts with `label`.
std::uint64_t proc_figure(const std::string& path, std::string_view label, std::size_t field) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(label)) continue;
    std::istringstream words(line.substr(label.size()));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < field; ++i) words >> value;
    return value;
  }
  return ~std::uint64_t{0};
}

TEST(LinuxProcessTable, OwnerAndSizeAreTheKernelsFigures) {
  // The resident size must be the count the kernel gives in statm (and VmRSS), to the byte. A sleeping program's size holds still while both are read.
  SpawnedChild child({"/bin/sleep", "30"});
  ASSERT_TRUE(testing::wait_for_program(child.pid(), "/bin/sleep"));
  ASSERT_TRUE(testing::wait_until([&] { return testing::process_state_of(child.pid()) == 'S'; }));
  const std::string dir = "/proc/" + std::to_string(child.pid());
  LinuxProcessTable table;
  table.refresh();
  const ProcessInfo* info = table.find(static_cast<std::uint32_t>(child.pid()));
  ASSERT_NE(info, nullptr);
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(info->memory_bytes, proc_figure(dir + "/statm", "", 2) * page);
  EXPECT_EQ(info->uid, proc_figure(dir + "/status", "Uid:", 1));
}

TEST(LinuxProcessTable, KernelThreadsHaveAnOwnerButNoProgramOrMemory) {
  // Visible outside a pid namespace of our own only.
  LinuxProcessTable table;
  table.refresh();
  std::size_t kernel_threads = 0;
  for (const auto& p : table.processes()) {
    if (p.pid != 2 && p.parent_pid != std::optional<std::uint32_t>(2)) continue;
    const std::string kdir = "/proc/" + std::to_string(p.pid);
    if (proc_figure(kdir + "/status", "Kthread:", 1) != 1) continue;
    ++kernel_threads;
    EXPECT_EQ(p.uid, proc_figure(kdir + "/status", "Uid:", 1)) << p.name;
    EXPECT_EQ(p.exe, std::nullopt) << p.name;
    EXPECT_EQ(p.memory_bytes, 0u) << p.name;
  }
  if (kernel_threads == 0) GTEST_SKIP() << "no kernel thread is visible here";
}

TEST(LinuxProcessTable, ZombieHasStateButNoExecutable) {
  SpawnedChild child({"/bin/true"});
  ASSERT_TRUE(child.wait_for_zombie());
  LinuxProcessTable table;
  table.refresh();
  const ProcessInfo* info = table.find(static_cast<std::uint32_t>(child.pid()));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->state, ProcessState::Zombie);
  EXPECT_EQ(info->exe, std::nullopt);
  EXPECT_EQ(info->name, "true");
}

// One table kept across refreshes, as the desktop program keeps it: what it learnt about a
// process must follow the process when it runs another program or ends.
TEST(LinuxProcessTable, FollowsAProcessThatRunsAnotherProgramAndThenEnds) {
  TempDir dir;
  const auto go = dir.path() / "go";
  // The shell waits for the file, then becomes sleep under the same pid and start time.
  const auto shell = std::filesystem::canonical("/bin/sh");  // started by its own name
  SpawnedChild child({shell.string(), "-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done; exec /bin/sleep 30", go.string()});
  ASSERT_TRUE(testing::wait_for_program(child.pid(), shell));
  LinuxProcessTable table;
  table.refresh();
  const auto pid = static_cast<std::uint32_t>(child.pid());
  ASSERT_NE(table.find(pid), nullptr);
  const ProcessInfo before = *table.find(pid);
  EXPECT_NE(before.name, "sleep");

  testing::write_file(go, "");
  ASSERT_TRUE(testing::wait_for_program(child.pid(), std::filesystem::canonical("/bin/sleep")));
  table.refresh();
  ASSERT_NE(table.find(pid), nullptr);
  const ProcessInfo after = *table.find(pid);
  EXPECT_EQ(after.name, "sleep");
  EXPECT_EQ(after.start_time, before.start_time);
  ASSERT_TRUE(after.exe.has_value());
  EXPECT_TRUE(after.exe->ends_with("/sleep")) << *after.exe;
  EXPECT_EQ(after.uid, before.uid);

  ::kill(child.pid(), SIGKILL);
  ASSERT_TRUE(child.wait_for_zombie());
  table.refresh();
  ASSERT_NE(table.find(pid), nullptr);
  EXPECT_EQ(table.find(pid)->state, ProcessState::Zombie);
  EXPECT_EQ(table.find(pid)->exe, std::nullopt);
  EXPECT_EQ(table.find(pid)->memory_bytes, 0u);
}

// Whether this test holds a descriptor open on a file of /proc/<pid>/.
bool holds_files_of(pid_t pid) {
  const std::string prefix = "/proc/" + std::to_string(pid) + "/";
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(fd.path(), error).string().starts_with(prefix)) return true;
  }
  return false;
}

// A table keeps a process's files open from one reading to the next, as many as its budget
// allows: what it reads through them must be as fresh as a new open would give, and an ended
// process's files must be let go.
TEST(LinuxProcessTable, ReadsKeptFilesAfreshAndLetsGoOfEndedProcesses) {
  for (const std::optional<std::size_t> budget : {std::optional<std::size_t>(0), std::optional<std::size_t>(3),
                                                  std::optional<std::size_t>()}) {
    SCOPED_TRACE(budget ? std::to_string(*budget) : std::string("default"));
    TempDir dir;
    const auto go = dir.path() / "go";
    // Sleeps, then grows by some 20 MB and sleeps again; a busy loop beside it.
    SpawnedChild grower({"/bin/sh", "-c",
                         "while [ ! -e \"$0\" ]; do sleep 0.05; done; x=$(head -c 20000000 /dev/zero | tr '\\0' a); "
                         "exec 3>\"$0.grown\"; sleep 30",
                         go.string()});
    SpawnedChild busy({"/bin/sh", "-c", "while :; do :; done"});
    ASSERT_TRUE(testing::wait_until([&] { return testing::process_state_of(grower.pid()) == 'S'; }));
    LinuxProcessTable table("/proc", budget);
    table.refresh();
    const auto pid = static_cast<std::uint32_t>(grower.pid());
    ASSERT_NE(table.find(pid), nullptr);
    const std::uint64_t small = table.find(pid)->memory_bytes;
    if (budget) {
      EXPECT_LE(table.kept_files(), *budget);
    } else {
      EXPECT_TRUE(holds_files_of(grower.pid()));
    }

    testing::write_file(go, "");
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(go.string() + ".grown"); }));
    ASSERT_TRUE(testing::wait_until([&] { return testing::process_state_of(grower.pid()) == 'S'; }));
    table.refresh();
    ASSERT_NE(table.find(pid), nullptr);
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::string proc_dir = "/proc/" + std::to_string(grower.pid());
    EXPECT_EQ(table.find(pid)->memory_bytes, proc_figure(proc_dir + "/statm", "", 2) * page);
    EXPECT_GT(table.find(pid)->memory_bytes, small + (10u << 20));
    ASSERT_NE(table.find(static_cast<std::uint32_t>(busy.pid())), nullptr);
    EXPECT_GT(table.find(static_cast<std::uint32_t>(busy.pid()))->cpu_percent, 0.0f);
    if (budget) {
      EXPECT_LE(table.kept_files(), *budget);
    }

    grower.kill_and_reap();
    table.take_cpu_baseline();
    table.refresh();
    EXPECT_EQ(table.find(pid), nullptr);
    EXPECT_FALSE(holds_files_of(static_cast<pid_t>(pid)));
  }
}

TEST(LinuxProcessTable, ListsProcessesNotThreads) {
  // A thread of this test binary must not appear as a process of its own.
  std::promise<pid_t> tid;
  std::promise<void> release;
  std::thread worker([&] {
    tid.set_value(gettid());
    release.get_future().wait();
  });
  const pid_t worker_tid = tid.get_future().get();
  LinuxProcessTable table;
  table.refresh();
  release.set_value();
  worker.join();
  EXPECT_NE(table.find(static_cast<std::uint32_t>(getpid())), nullptr);
  EXPECT_EQ(table.find(static_cast<std::uint32_t>(worker_tid)), nullptr);
  for (const auto& p : table.processes()) EXPECT_NE(p.parent_pid, std::optional<std::uint32_t>(0));
}

}  // namespace
}  // namespace tidora
