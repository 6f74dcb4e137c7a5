/*
 * Tests the system health pieces from the bottom up. It covers the vm_stat text parsers, the
 * memory and disk figure helpers and the JSON form. It then runs read_system_health over a
 * recording fake, over a Linux reader fed files from a temporary proc folder with a hand-driven
 * clock, and finally over the real machine kept busy by a child shell. Table cases run in loops
 * that stream the input or name with each failure, so the failing row shows in the output.
 */
#include "engine/system_health.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "core/json.h"
#include "platform/linux/system_info.h"
#include "support/fake_system_info.h"
#include "support/spawned_child.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using std::chrono::milliseconds;

// Sample output with a 4096-byte page size, shared by the value and used-bytes tests: active 1000
// minus purgeable 100 leaves 900 pages counted.
constexpr std::string_view kVmStat =
    "Mach Virtual Memory Statistics: (page size of 4096 bytes)\n"
    "Pages free:                               12345.\n"
    "Pages active:                              1000.\n"
    "Pages inactive:                            2000.\n"
    "Pages speculative:                          300.\n"
    "Pages wired down:                           500.\n"
    "Pages purgeable:                            100.\n"
    "Pages occupied by compressor:               200.\n";

TEST(VmStat, ValueOfALabel) {
  struct Case {
    const char* text;
    const char* label;
    double expected;
  };
  // Traced rows: "\t+77...  " trims to "+77...", loses its trailing full stops and reads as 77
  // with the optional plus. 18446744073709551616 is 2^64 and overflows the unsigned read, giving
  // 0, while 2^64−1 still fits. A missing colon, a lone "." or "+", a minus sign and a letter
  // inside the digits all give 0.
  const Case cases[] = {
      {"Pages active:  1234.\n", "Pages active", 1234},
      {"Pages active:  1234", "Pages active", 1234},
      {"Pages active:\t+77...  \n", "Pages active", 77},
      {"Pages active:  12a4.\n", "Pages active", 0},
      {"Pages active  1234.\n", "Pages active", 0},
      {"Pages active:  .\n", "Pages active", 0},
      {"Pages active:  +\n", "Pages active", 0},
      {"Pages active:  -5.\n", "Pages active", 0},
      {"Pages active:  18446744073709551616.\n", "Pages active", 0},
      {"Pages active:  18446744073709551615.\n", "Pages active", 18446744073709551615.0},
      // Only the text up to a second colon counts.
      {"Pages active: 12: 34\n", "Pages active", 12},
      // Matched at the start of a line only, case-sensitive, first match wins.
      {"Total Pages wired down: 9.\nPages wired down: 5.\n", "Pages wired down", 5},
      {"pages wired down: 9.\n", "Pages wired down", 0},
      {"Pages active: x.\nPages active: 5.\n", "Pages active", 0},
      // A label that is a prefix of a longer one still matches the longer line first.
      {"Pages active and more: 3.\nPages active: 5.\n", "Pages active", 3},
      {"", "Pages active", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_vm_stat_value(c.text, c.label), c.expected) << c.text;
  }
  EXPECT_EQ(parse_vm_stat_value(kVmStat, "Pages occupied by compressor"), 200);
  // A label that appears on no line gives 0 rather than an error.
  EXPECT_EQ(parse_vm_stat_value(kVmStat, "Pages throttled"), 0);
}

TEST(VmStat, PageSizeFromTheFirstLine) {
  struct Case {
    const char* text;
    std::uint64_t expected;
  };
  // Only the first line is searched, so a marker on the second line falls back to 16384. The
  // number must be followed by exactly one blank and preceded by exactly one, so "4096)" and "
  // 4096" both fall back, as do "4k" and 2^64.
  const Case cases[] = {
      {"Mach Virtual Memory Statistics: (page size of 4096 bytes)\n", 4096},
      {"(page size of +8192 bytes)", 8192},
      {"no marker here\n(page size of 4096 bytes)\n", 16384},
      {"(page size of 4096)\n", 16384},  // no blank after the number
      {"(page size of  4096 bytes)\n", 16384},
      {"(page size of 4k bytes)\n", 16384},
      {"(page size of 18446744073709551616 bytes)\n", 16384},
      {"", 16384},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_vm_stat_page_size(c.text), c.expected) << c.text;
  }
}

TEST(VmStat, UsedBytesNeverSubtractsMoreThanActive) {
  // compressor + wired + (active − purgeable) pages of 4096 bytes.
  EXPECT_EQ(vm_stat_used_bytes(kVmStat), (200.0 + 500.0 + 900.0) * 4096.0);
  // Purgeable 900 exceeds active 100, so max(100 − 900, 0) is 0 and only wired 10 plus compressor
  // 1 remain: 11 pages × 4096.
  const std::string purgeable_above_active =
      "(page size of 4096 bytes)\nPages active: 100.\nPages purgeable: 900.\n"
      "Pages wired down: 10.\nPages occupied by compressor: 1.\n";
  EXPECT_EQ(vm_stat_used_bytes(purgeable_above_active), 11.0 * 4096.0);
  // Without a page size line the default of 16384 applies.
  EXPECT_EQ(vm_stat_used_bytes("Pages wired down: 2.\n"), 2.0 * 16384.0);
}

TEST(MemoryFigures, FallbackAndPercentages) {
  constexpr std::uint64_t k16GiB = std::uint64_t{16} << 30;
  // 16 GiB is 16384 MB, and with no figure in use half of that, 8192 MB, is reported at 50 %. Four
  // GiB in use gives 4096 MB and 25 %.
  EXPECT_EQ(memory_figures(k16GiB, std::nullopt), (MemoryFigures{8192.0, 16384.0, 50.0f}));
  EXPECT_EQ(memory_figures(k16GiB, 4.0 * 1073741824.0), (MemoryFigures{4096.0, 16384.0, 25.0f}));
  // With zero installed memory and 1 MiB in use, the used MB still shows 1.0 but the percentage is
  // 0. With no figure in use, the 50 % fallback is what the test expects.
  EXPECT_EQ(memory_figures(0, 1048576.0), (MemoryFigures{1.0, 0.0, 0.0f}));
  EXPECT_EQ(memory_figures(0, std::nullopt), (MemoryFigures{0.0, 0.0, 50.0f}));
}

TEST(DiskFigures, RootVolumeOnly) {
  constexpr std::uint64_t kGiB = 1073741824;
  // The third field is an optional figure that, when present and nonzero, replaces total −
  // available as the used space.
  const auto volume = [](std::string mount, std::uint64_t total, std::optional<std::uint64_t> important,
                         std::uint64_t available) {
    return VolumeInfo{std::move(mount), total, important, available};
  };
  struct Case {
    const char* name;
    std::vector<VolumeInfo> volumes;
    DiskFigures expected;
  };
  // Traced rows: for 100 GiB total and 25 available, used is 75 and 75 %. An important figure of
  // 50 GiB gives 50 instead, and 0 falls back to 75. With 11 available of 10 total, used is 0.
  // With several volumes, the first mounted at "/" is used: 4 − 3 = 1 GiB, 25 %.
  const Case cases[] = {
      {"plain", {volume("/", 100 * kGiB, std::nullopt, 25 * kGiB)}, {75.0, 100.0, 75.0f}},
      {"important usage preferred", {volume("/", 100 * kGiB, 50 * kGiB, 25 * kGiB)}, {50.0, 100.0, 50.0f}},
      {"important usage 0 falls back", {volume("/", 100 * kGiB, 0, 25 * kGiB)}, {75.0, 100.0, 75.0f}},
      {"more available than total", {volume("/", 10 * kGiB, std::nullopt, 11 * kGiB)}, {0.0, 10.0, 0.0f}},
      {"zero total", {volume("/", 0, std::nullopt, 0)}, {0.0, 0.0, 0.0f}},
      {"zero total, some available", {volume("/", 0, std::nullopt, kGiB)}, {0.0, 0.0, 0.0f}},
      {"no root volume", {volume("/home", 10 * kGiB, std::nullopt, 0)}, {0.0, 0.0, 0.0f}},
      {"first root volume wins",
       {volume("/data", 8 * kGiB, std::nullopt, 0), volume("/", 4 * kGiB, std::nullopt, 3 * kGiB),
        volume("/", 8 * kGiB, std::nullopt, 0)},
       {1.0, 4.0, 25.0f}},
      {"nothing listed", {}, {0.0, 0.0, 0.0f}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(disk_figures(c.volumes), c.expected) << c.name;
  }
}

TEST(SystemHealthJson, KeysInOrderShortestFloatsNullForNonFinite) {
  // 0.1f must print as 0.1 by the float's own shortest form, and whole numbers keep ".0". Infinity
  // and NaN both become null.
  const SystemHealth health{.cpu_percent = 0.1f,
                            .memory_used_mb = 8192.0,
                            .memory_total_mb = 16384.5,
                            .memory_percent = 50.0f,
                            .disk_used_gb = 0.1,
                            .disk_total_gb = std::numeric_limits<double>::infinity(),
                            .disk_percent = std::nanf("")};
  EXPECT_EQ(json_dump(serialize_system_health(health)),
            R"({"cpu_percent":0.1,"memory_used_mb":8192.0,"memory_total_mb":16384.5,)"
            R"("memory_percent":50.0,"disk_used_gb":0.1,"disk_total_gb":null,"disk_percent":null})");
}

using testing::FakeSystemInfo;

TEST(ReadSystemHealth, RefreshesCpuThenMemoryAndCombinesTheFigures) {
  FakeSystemInfo reader;
  reader.cpu = 12.5f;
  reader.total = std::uint64_t{16} << 30;
  reader.volumes = {VolumeInfo{"/", std::uint64_t{200} << 30, std::nullopt, std::uint64_t{50} << 30}};

  const SystemHealth fallback = read_system_health(reader);
  // The fake appends one letter per refresh, so "cm" shows CPU was refreshed before memory, once
  // each.
  EXPECT_EQ(reader.calls, "cm");
  // No used figure is set yet, so memory falls back to 8192 of 16384 MB at 50 %. Disk is 200 − 50
  // = 150 GB, 75 %.
  EXPECT_EQ(fallback, (SystemHealth{12.5f, 8192.0, 16384.0, 50.0f, 150.0, 200.0, 75.0f}));

  reader.used = std::uint64_t{4} << 30;
  const SystemHealth measured = read_system_health(reader);
  EXPECT_EQ(measured.memory_used_mb, 4096.0);
  EXPECT_EQ(measured.memory_percent, 25.0f);
}

TEST(ReadSystemHealth, ReadingsWithin200MsShareTheCpuFigure) {
  testing::TempDir proc;
  auto now = std::chrono::steady_clock::time_point{};
  // The injected clock returns `now`, so the test moves time by hand instead of sleeping.
  LinuxSystemInfo reader(LinuxSystemInfo::Options{.proc_dir = proc.path(), .clock = [&] { return now; }});
  // 25 busy and 75 idle ticks out of 100 give the first reading of 25 %.
  testing::write_file(proc / "stat", "cpu0 25 0 0 75\n");
  const float first = read_system_health(reader).cpu_percent;
  EXPECT_FLOAT_EQ(first, 25.0f);

  // Busy rises by 100 while idle stays at 75, so a fresh sample gives 100 % busy.
  testing::write_file(proc / "stat", "cpu0 125 0 0 75\n");
  // At 199 ms the earlier figure is reused despite the changed file. The next 2 ms pass 200 ms and
  // force a resample.
  now += milliseconds(199);
  EXPECT_EQ(read_system_health(reader).cpu_percent, first);
  now += milliseconds(2);
  EXPECT_FLOAT_EQ(read_system_health(reader).cpu_percent, 100.0f);
}

TEST(ReadSystemHealth, BusyMachineReadsAboveZeroAfterTheResampleDelay) {
  // A shell loop keeps one core busy until the guard kills and reaps it.
  testing::SpawnedChild busy({"/bin/sh", "-c", "while :; do :; done"});
  // The real reader for this platform; the first call only primes the CPU counters.
  const auto reader = new_system_info();
  read_system_health(*reader);
  // Waiting 300 ms passes the 200 ms reuse window, so the second call measures a real interval.
  std::this_thread::sleep_for(milliseconds(300));
  const SystemHealth health = read_system_health(*reader);
  // Only bounds are checked, because the exact load depends on the machine.
  EXPECT_GT(health.cpu_percent, 0.0f);
  EXPECT_LE(health.cpu_percent, 100.0f);
  EXPECT_GT(health.memory_total_mb, 0.0);
  EXPECT_GT(health.disk_total_gb, 0.0);
}

}  // namespace
}  // namespace tidora
