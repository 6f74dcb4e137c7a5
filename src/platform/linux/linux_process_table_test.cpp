#include "platform/linux/linux_process_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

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
  SpawnedChild child({exe.string(), "30"});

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
  EXPECT_GE(info->start_time + 60, now);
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
  LinuxProcessTable table;
  table.refresh();
  // The first sight of a process has no earlier sample to measure against.
  ASSERT_NE(table.find(static_cast<std::uint32_t>(busy.pid())), nullptr);
  EXPECT_EQ(table.find(static_cast<std::uint32_t>(busy.pid()))->cpu_percent, 0.0f);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  table.refresh();
  ASSERT_NE(table.find(static_cast<std::uint32_t>(busy.pid())), nullptr);
  ASSERT_NE(table.find(static_cast<std::uint32_t>(idle.pid())), nullptr);
  EXPECT_GT(table.find(static_cast<std::uint32_t>(busy.pid()))->cpu_percent, 0.0f);
  EXPECT_LE(table.find(static_cast<std::uint32_t>(busy.pid()))->cpu_percent, 110.0f);
  // A freshly started sleeper may still be loading when the first sample is taken, so it is
  // only required to stay below the spinning shell.
  EXPECT_LT(table.find(static_cast<std::uint32_t>(idle.pid()))->cpu_percent,
            table.find(static_cast<std::uint32_t>(busy.pid()))->cpu_percent);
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
