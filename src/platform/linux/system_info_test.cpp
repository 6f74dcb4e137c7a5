#include "platform/linux/system_info.h"
#include "platform/linux/proc_parse.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tidora {
namespace {

using std::chrono::milliseconds;
using tidora::testing::TempDir;
using tidora::testing::write_file;

TEST(ProcStat, PerCoreLinesOnly) {
  const std::string text =
      "cpu  400 10 200 9000 30 0 5 0 0 0\n"
      "cpu0 100 5 50 4500 10 0 2 0 0 0\n"
      "cpu2 300 5 150 4500 20 0 3 0 0 0\n"
      "cpu3 1 2 3\n"           // too few counters
      "cpu4 1 x 3 4\n"         // unreadable
      "cpux 1 2 3 4\n"         // not a core number
      "intr 12345 0 0\n"
      "ctxt 999\n";
  const auto cores = parse_proc_stat_cores(text);
  ASSERT_EQ(cores.size(), 2u);
  EXPECT_EQ(cores[0], (CpuTicks{.core = 0, .user = 100, .nice = 5, .system = 50, .idle = 4500}));
  EXPECT_EQ(cores[1], (CpuTicks{.core = 2, .user = 300, .nice = 5, .system = 150, .idle = 4500}));
  EXPECT_TRUE(parse_proc_stat_cores("").empty());
}

TEST(MemInfo, UsedIsTotalMinusAvailable) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> used;
  };
  const Case cases[] = {
      {"MemTotal:       16384 kB\nMemFree:  1000 kB\nMemAvailable:    4096 kB\n", 16777216,
       12582912},
      // More available than installed would be a negative amount: none in use.
      {"MemTotal: 100 kB\nMemAvailable: 200 kB\n", 102400, 0},
      // Without MemAvailable the figure in use is unknown; the total still counts.
      {"MemTotal: 100 kB\nMemFree: 50 kB\n", 102400, std::nullopt},
      {"MemTotal: lots kB\nMemAvailable: 1 kB\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const MemInfo info = parse_meminfo(c.text);
    EXPECT_EQ(info.total, c.total) << c.text;
    EXPECT_EQ(meminfo_used(info), c.used) << c.text;
  }
}

// A reader over a fixture /proc whose clock the test moves by hand.
struct FixtureReader {
  TempDir proc;
  std::chrono::steady_clock::time_point now{};
  LinuxSystemInfo reader{LinuxSystemInfo::Options{
      .proc_dir = proc.path(), .clock = [this] { return now; }}};

  void set_stat(const std::string& cores) { write_file(proc / "stat", "cpu  0 0 0 0\n" + cores); }
};

TEST(LinuxSystemInfo, ResamplesCpuOnlyAfterMoreThan200Ms) {
  FixtureReader f;
  const auto start = f.now;
  EXPECT_EQ(f.reader.cpu_usage(), 0.0f);

  // The first sample covers the time since start.
  f.set_stat("cpu0 10 0 10 80\ncpu1 0 0 0 100\n");
  f.reader.refresh_cpu();
  EXPECT_FLOAT_EQ(f.reader.cpu_usage(), 10.0f);

  // Both cores fully busy since: only visible once more than 200 ms have passed.
  f.set_stat("cpu0 110 0 10 80\ncpu1 100 0 0 100\n");
  for (int ms : {1, 150, 200}) {
    f.now = start + milliseconds(ms);
    f.reader.refresh_cpu();
    EXPECT_FLOAT_EQ(f.reader.cpu_usage(), 10.0f) << ms << " ms after the first sample";
  }
  f.now = start + milliseconds(201);
  f.reader.refresh_cpu();
  EXPECT_FLOAT_EQ(f.reader.cpu_usage(), 100.0f);

  // The interval runs from the latest sample, not the first one.
  f.set_stat("cpu0 110 0 10 180\ncpu1 100 0 0 200\n");
  f.now += milliseconds(150);
  f.reader.refresh_cpu();
  EXPECT_FLOAT_EQ(f.reader.cpu_usage(), 100.0f);
  f.now += milliseconds(100);
  f.reader.refresh_cpu();
  EXPECT_FLOAT_EQ(f.reader.cpu_usage(), 0.0f);
}

TEST(LinuxSystemInfo, UnreadableSourcesKeepWhatIsKnown) {
  FixtureReader f;
  f.set_stat("cpu0 50 0 0 50\n");
  f.reader.refresh_cpu();
  ASSERT_FLOAT_EQ(f.reader.cpu_usage(), 50.0f);

  std::filesystem::remove(f.proc / "stat");
  f.now += milliseconds(500);
  f.reader.refresh_cpu();
  EXPECT_FLOAT_EQ(f.reader.cpu_usage(), 50.0f);
  // The failed attempt took no sample, so the next readable one is compared with the old.
  f.set_stat("cpu0 50 0 0 150\n");
  f.now += milliseconds(1);
  f.reader.refresh_cpu();
  EXPECT_FLOAT_EQ(f.reader.cpu_usage(), 0.0f);

  // No meminfo: the figure in use is lost, the installed memory comes from elsewhere.
  f.reader.refresh_memory();
  EXPECT_FALSE(f.reader.used_memory().has_value());
  EXPECT_GT(f.reader.total_memory(), 0u);

  write_file(f.proc / "meminfo", "MemTotal: 2048 kB\nMemAvailable: 512 kB\n");
  f.reader.refresh_memory();
  EXPECT_EQ(f.reader.total_memory(), 2097152u);
  EXPECT_EQ(f.reader.used_memory(), std::optional<std::uint64_t>(1572864));
}

TEST(LinuxSystemInfo, ThisMachineHasARootVolumeAndMemory) {
  LinuxSystemInfo reader;
  reader.refresh_memory();
  EXPECT_GT(reader.total_memory(), 0u);
  ASSERT_TRUE(reader.used_memory().has_value());
  EXPECT_LE(*reader.used_memory(), reader.total_memory());

  const auto volumes = reader.list_volumes();
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].mount_point, "/");
  EXPECT_GT(volumes[0].total_bytes, 0u);
  EXPECT_LE(volumes[0].available_bytes, volumes[0].total_bytes);
}

}  // namespace
}  // namespace tidora
