/*
 * Tests the scan and the full list. Table-driven cases cover the pure decisions: memory limits,
 * developer tools, classification and display names. Other tests drive the scan and the list over
 * a fake table through Harness, which records pauses, port requests and bundle reads. Further
 * tests check how paired readings and their ports are shared, and the JSON shapes. A few final
 * tests run against the live system with spawned children. The fake-table tests rely on proc's
 * defaults: owned by the effective user, sleeping, child of pid 1, exe /usr/bin/<name>, started
 * 7200 s before kNow.
 */
#include "engine/process/process_scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "core/json.h"
#include "support/fake_process_table.h"
#include "support/fake_system_info.h"
#include "support/reaped_child.h"
#include "support/spawned_child.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using testing::FakeProcessTable;
using testing::FakeSystemInfo;
using testing::SpawnedChild;

// The fixed wall clock returned by the harness's now_secs. Ages below are measured from it.
constexpr std::uint64_t kNow = 1'800'000'000;
// 7200 s before kNow, so a process started here has age_secs 7200, above the 1260 s idle age.
constexpr std::uint64_t kOld = kNow - 7200;
// 16 GiB gives limits of 409.6 MB high and 163.84 MB idle.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// memory_mb is turned back into bytes, so proc(..., 1000) reads as 1000 MB in the scan.
ProcessInfo proc(std::uint32_t pid, std::string name, double memory_mb, float cpu = 0, std::uint64_t start = kOld) {
  ProcessInfo p;
  p.pid = pid;
  p.parent_pid = 1;
  p.exe = "/usr/bin/" + name;
  p.name = std::move(name);
  p.uid = geteuid();
  p.state = ProcessState::Sleep;
  p.start_time = start;
  p.memory_bytes = static_cast<std::uint64_t>(memory_mb * 1048576.0);
  p.cpu_percent = cpu;
  return p;
}

// A reader over fake figures with services that record what the scan asked for.
struct Harness {
  // Raw pointers to the fakes are kept before ownership passes to the reader, so tests can change
  // rows and read refresh counts afterwards.
  Harness() {
    auto sys = std::make_unique<FakeSystemInfo>();
    auto tab = std::make_unique<FakeProcessTable>();
    system = sys.get();
    table = tab.get();
    system->total = 16 * kGiB;
    reader = SystemReader{std::move(sys), std::move(tab)};
    // Records instead of sleeping, so tests run instantly and can check which pause was used.
    services.pause = [this](std::chrono::milliseconds ms) { pauses.push_back(ms); };
    services.now_secs = [] { return kNow; };
    // Returns the whole ports map whatever pids are asked for; port_requests keeps the last
    // request.
    services.ports = [this](std::span<const std::uint32_t> pids) {
      port_requests.assign(pids.begin(), pids.end());
      return ports;
    };
    // Treats the path up to and including ".app" as the bundle. For example,
    // /Applications/Foo.app/Contents/MacOS/Foo gives /Applications/Foo.app, because at + 4 covers
    // ".app".
    services.enclosing_bundle = [](std::string_view exe) -> std::optional<std::string> {
      const auto at = exe.find(".app/");
      if (at == std::string_view::npos) return std::nullopt;
      return std::string(exe.substr(0, at + 4));
    };
    // Counts reads to prove caching. Every bundle gets an icon string.
    services.bundle_icon = [this](const std::string& bundle) -> std::optional<std::string> {
      ++icon_reads;
      return "icon:" + bundle;
    };
    // Only Foo.app has a display name; every other bundle returns nullopt.
    services.bundle_display_name = [this](const std::string& bundle) -> std::optional<std::string> {
      ++name_reads;
      if (bundle == "/Applications/Foo.app") return "Foo";
      return std::nullopt;
    };
  }

  // Runs a scan, keeps it in scan, and returns the pids in row order.
  std::vector<std::uint32_t> scan_pids() {
    scan = scan_processes(reader, services);
    std::vector<std::uint32_t> pids;
    for (const auto& row : scan.processes) pids.push_back(row.pid);
    return pids;
  }
  // Throws, so a missing row fails the test instead of reading past the end.
  const ProcessRow& row(std::uint32_t pid) const {
    for (const auto& r : scan.processes) {
      if (r.pid == pid) return r;
    }
    throw std::runtime_error("no row " + std::to_string(pid));
  }

  FakeSystemInfo* system = nullptr;
  FakeProcessTable* table = nullptr;
  SystemReader reader;
  ProcessScanServices services;
  ProcessScan scan;
  PortsByPid ports;
  std::vector<std::uint32_t> port_requests;
  std::vector<std::chrono::milliseconds> pauses;
  int icon_reads = 0;
  int name_reads = 0;
};

// 16384 MB times 2.5 % is 409.6, and times 1 % is 163.84. 4096 MB gives 102.4 and 40.96, which are
// below the floors of 200 and 80.
TEST(MemoryLimitsTest, ScaleWithInstalledMemoryAboveTheFloors) {
  const auto big = memory_limits(16384 * 1048576ull);
  EXPECT_DOUBLE_EQ(big.high_mb, 409.6);
  EXPECT_DOUBLE_EQ(big.idle_mb, 163.84);
  const auto small = memory_limits(4096 * 1048576ull);
  EXPECT_EQ(small.high_mb, 200.0);
  EXPECT_EQ(small.idle_mb, 80.0);
}

// Names match exactly, so "Node" and "nodejs" are not tools. Any name run from node_modules is a
// tool.
TEST(DeveloperTool, ExactNameOrNodeModules) {
  EXPECT_TRUE(is_developer_tool("node", "/usr/bin/node"));
  EXPECT_TRUE(is_developer_tool("python3", ""));
  EXPECT_FALSE(is_developer_tool("Node", "/usr/bin/Node"));
  EXPECT_TRUE(is_developer_tool("Node", "/w/app/node_modules/.bin/Node"));
  EXPECT_FALSE(is_developer_tool("nodejs", "/usr/bin/nodejs"));
}

TEST(Classify, FirstMatchingRuleWins) {
  using C = ProtectionClass;
  using K = ProcessKind;
  using R = ProcessRisk;
  // A NaN CPU compares false against every threshold, so only memory can list such a process.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const MemoryLimits limits = memory_limits(16 * kGiB);
  struct Case {
    const char* what;
    bool zombie;
    C cls;
    bool multi;
    bool dev;
    float cpu;
    double mb;
    std::uint64_t age;
    K kind;
    R risk;
    bool select;
    // An empty reason means the case expects no row.
    std::string reason;  // empty: not listed
    std::string uptime_min = {};
  };
  // The cases sit at the boundaries: 9.9/10 CPU and 99/100 MB for protected parents, 199/200 MB
  // for dev tools, 20/20.5 CPU, 1259/1260 s age, 0.49/0.5 idle CPU, and 163.83 MB just under the
  // 163.84 idle limit. uptime_min is age / 60 rounded down: 1260 gives "21", 3599 gives "59".
  const Case cases[] = {
      {"zombie", true, C::None, false, false, 0, 0, 5000, K::Zombie, R::Safe, true, "process.reason.zombie"},
      {"zombie parent", true, C::ParentOfOthers, false, false, 0, 0, 5000, K::Zombie, R::Low, false,
       "process.reason.zombieVetoedParentOfOthers"},
      {"zombie component", true, C::MultiProcessComponent, true, false, 0, 0, 5000, K::Zombie, R::Low, false,
       "process.reason.zombieVetoedMultiProcessComponent"},
      {"zombie young", true, C::YoungProcess, false, false, 0, 0, 5, K::Zombie, R::Low, false,
       "process.reason.zombieVetoedYoungProcess"},
      {"young hog", false, C::YoungProcess, false, false, 99, 5000, 599, K::Foreground, R::Hidden, false, ""},
      {"parent below", false, C::ParentOfOthers, false, false, 9.9f, 99, 5000, K::Foreground, R::Hidden, false, ""},
      {"parent cpu", false, C::ParentOfOthers, false, false, 10.0f, 0, 5000, K::Hog, R::Low, false,
       "process.reason.vetoedHighUsageMainProcess"},
      {"parent memory", false, C::ParentOfOthers, false, false, 0, 100.0, 5000, K::Hog, R::Low, false,
       "process.reason.vetoedHighUsageMainProcess"},
      {"parent named as component", false, C::ParentOfOthers, true, false, 10.0f, 0, 5000, K::Hog, R::Low, false,
       "process.reason.vetoedHighUsageMultiProcess"},
      {"component memory", false, C::MultiProcessComponent, true, false, 0, 100.0, 5000, K::Hog, R::Low, false,
       "process.reason.vetoedHighUsageMultiProcess"},
      {"node 199", false, C::None, false, true, 0, 199, 5000, K::Dev, R::Dev, false, "process.reason.devTool"},
      {"node 200", false, C::None, false, true, 0, 200, 5000, K::Hog, R::Low, false, "process.reason.devToolHighMemory"},
      {"busy dev tool", false, C::None, false, true, 99, 1, 5000, K::Dev, R::Dev, false, "process.reason.devTool"},
      {"cpu 20", false, C::None, false, false, 20.0f, 1, 5000, K::Foreground, R::Hidden, false, ""},
      {"cpu 20.5", false, C::None, false, false, 20.5f, 1, 5000, K::Hog, R::Low, false, "process.reason.highCpu"},
      {"high memory", false, C::None, false, false, 1, limits.high_mb, 5000, K::Hog, R::Low, false,
       "process.reason.highMemory"},
      {"idle 1259", false, C::None, false, false, 0, limits.idle_mb, 1259, K::Foreground, R::Hidden, false, ""},
      {"idle 1260", false, C::None, false, false, 0.49f, limits.idle_mb, 1260, K::Idle, R::Low, false,
       "process.reason.idle", "21"},
      {"idle 3599", false, C::None, false, false, 0, 400, 3599, K::Idle, R::Low, false, "process.reason.idle", "59"},
      {"idle busy", false, C::None, false, false, 0.5f, 300, 5000, K::Foreground, R::Hidden, false, ""},
      {"idle small", false, C::None, false, false, 0, 163.83, 5000, K::Foreground, R::Hidden, false, ""},
      {"nan cpu", false, C::None, false, false, nan, 300, 5000, K::Foreground, R::Hidden, false, ""},
      {"nan cpu parent", false, C::ParentOfOthers, false, false, nan, 50, 5000, K::Foreground, R::Hidden, false, ""},
      {"nan cpu parent memory", false, C::ParentOfOthers, false, false, nan, 100, 5000, K::Hog, R::Low, false,
       "process.reason.vetoedHighUsageMainProcess"},
  };
  for (const auto& c : cases) {
    // Positional initialisation follows ClassifyInput's field order.
    const Classification got = classify_process({c.zombie, c.cls, c.multi, c.dev, c.cpu, c.mb, c.age, limits});
    EXPECT_EQ(got.kind, c.kind) << c.what;
    EXPECT_EQ(got.risk, c.risk) << c.what;
    EXPECT_EQ(got.default_select, c.select) << c.what;
    EXPECT_EQ(got.listed(), !c.reason.empty()) << c.what;
    EXPECT_EQ(got.reason ? got.reason->key : "", c.reason) << c.what;
    const TextParams params = c.uptime_min.empty() ? TextParams{} : TextParams{{"uptime_min", c.uptime_min}};
    EXPECT_EQ(got.reason ? got.reason->params : TextParams{}, params) << c.what;
  }
}

TEST(ScanProcesses, FiltersZombiesAndPorts) {
  Harness h;
  auto zombie = [](std::uint32_t pid) {
    ProcessInfo p = proc(pid, "defunct", 0);
    p.state = ProcessState::Zombie;
    p.exe.reset();
    return p;
  };
  // Owned by another user: dropped despite its 1000 MB.
  ProcessInfo stranger = proc(200, "hog", 1000);
  stranger.uid = geteuid() + 1;
  // No known owner: dropped like a stranger.
  ProcessInfo nobody = proc(201, "hog", 1000);
  nobody.uid.reset();
  // 99 MB and 9.9 % CPU are just below the thresholds that would list a protected parent.
  ProcessInfo parent = proc(400, "builder", 99, 9.9f);
  // Traced: 99 is below pid 100; 200 and 201 fail the owner check; 202 is dropped despite 1000 MB;
  // 302 is only 100 s old; 400 and 401 use too little. That leaves 100 (highMemory), 402 (a busy
  // component) and the two zombies.
  std::vector<ProcessInfo> rows = {proc(99, "hog", 1000), proc(100, "hog", 1000), stranger, nobody,
                                   proc(202, "FINDER", 1000), zombie(300), zombie(301),
                                   proc(302, "fresh", 5000, 90, kNow - 100), parent, proc(401, "cc", 1, 0),
                                   proc(402, "Code Helper (Renderer)", 150, 0)};
  // rows[9] is pid 401; making it a child of 400 turns 400 into a parent of others.
  rows[9].parent_pid = 400;
  h.table->set_rows(rows);
  // Pid 4242 is in no row. The fake returns it anyway, and the scan must ignore pids it did not
  // keep.
  h.ports = {{301, {8080}}, {4242, {1}}};

  // Rows are sorted by memory: 1000 MB, 150 MB, then the two 0 MB zombies in table order.
  EXPECT_EQ(h.scan_pids(), (std::vector<std::uint32_t>{100, 402, 300, 301}));
  EXPECT_EQ(h.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(400)}));
  // Two refreshes surround the single 400 ms pause.
  EXPECT_EQ(h.table->refresh_count(), 2);
  EXPECT_EQ(h.port_requests, (std::vector<std::uint32_t>{100, 402, 300, 301}));

  EXPECT_EQ(h.row(100).reason_key, "process.reason.highMemory");
  EXPECT_EQ(h.row(402).reason_key, "process.reason.vetoedHighUsageMultiProcess");
  EXPECT_TRUE(h.row(402).is_protected);
  EXPECT_EQ(h.row(402).protected_reason_key, "process.protect.multiProcessComponent");
  EXPECT_EQ(h.row(300).kind, ProcessKind::Zombie);
  EXPECT_EQ(h.row(300).risk, ProcessRisk::Safe);
  EXPECT_TRUE(h.row(300).default_select);
  // A zombie with no exe gets an empty exe string.
  EXPECT_EQ(h.row(300).exe, "");
  EXPECT_FALSE(h.row(300).is_protected);
  // A zombie that still listens stays listed but is not pre-selected.
  EXPECT_FALSE(h.row(301).default_select);
  EXPECT_EQ(h.row(301).ports, (std::vector<std::uint16_t>{8080}));
  EXPECT_TRUE(h.row(300).ports.empty());
  // The fake's 16 GiB shows as 16384 MB of total memory in the health reading.
  EXPECT_EQ(h.scan.health.memory_total_mb, 16384.0);
  EXPECT_GT(h.scan.scanned_at_ms, 0u);
}

TEST(ScanProcesses, KeepsTheFortyLargestInTableOrderAndAsksPortsOnlyForThem) {
  Harness h;
  std::vector<ProcessInfo> rows;
  // Hogs of 1000..1040 MB, except two of equal size that must keep their table order.
  for (std::uint32_t i = 0; i < 41; ++i) rows.push_back(proc(1000 + i, "hog", 1000.0 + i));
  // 1005 takes 1007's size, so both weigh 1007 MB. The stable sort must keep 1005 first.
  rows[5].memory_bytes = rows[7].memory_bytes;
  h.table->set_rows(rows);
  const auto pids = h.scan_pids();
  ASSERT_EQ(pids.size(), kMaxScanRows);
  EXPECT_EQ(pids.front(), 1040u);
  // 1000 (least memory) is gone; 1005 and 1007 share a size and keep their order.
  EXPECT_EQ(std::find(pids.begin(), pids.end(), 1000u), pids.end());
  const auto at5 = std::find(pids.begin(), pids.end(), 1005u);
  EXPECT_EQ(*(at5 + 1), 1007u);
  // Ports are asked for exactly the 40 kept pids, in row order.
  EXPECT_EQ(h.port_requests, pids);
}

TEST(ScanProcesses, IconsComeFromTheEnclosingBundleOncePerBundle) {
  Harness h;
  ProcessInfo main = proc(500, "Foo", 900);
  main.exe = "/Applications/Foo.app/Contents/MacOS/Foo";
  ProcessInfo agent = proc(501, "Foo Agent", 800);
  agent.exe = "/Applications/Foo.app/Contents/MacOS/Foo Agent";
  // 502 runs from /usr/bin/tool, which has no .app in its path, so it gets no icon.
  h.table->set_rows({main, agent, proc(502, "tool", 700)});
  h.scan_pids();
  EXPECT_EQ(h.row(500).icon_base64, "icon:/Applications/Foo.app");
  EXPECT_EQ(h.row(501).icon_base64, "icon:/Applications/Foo.app");
  EXPECT_EQ(h.row(502).icon_base64, std::nullopt);
  // Two rows in one bundle cost one icon read.
  EXPECT_EQ(h.icon_reads, 1);
}

TEST(ListUserProcesses, KeepsProtectedNamesAndMarksThem) {
  Harness h;
  ProcessInfo zombie = proc(60, "defunct", 0);
  zombie.state = ProcessState::Zombie;
  zombie.exe.reset();
  // A zombie with no parent must read as a null parent pid.
  zombie.parent_pid.reset();
  ProcessInfo stranger = proc(61, "other", 1);
  stranger.uid = geteuid() + 1;
  ProcessInfo child = proc(63, "child", 1);
  child.parent_pid = 62;
  ProcessInfo agent = proc(64, "Foo Agent", 2);
  agent.exe = "/Applications/Foo.app/Contents/MacOS/Foo Agent";
  ProcessInfo helper = proc(65, "foo", 2);
  helper.exe = "/Applications/Foo.app/Contents/MacOS/foo";
  // Traced: 49 is below 50 and 61 belongs to another user. The other six remain in table order,
  // including the zombie and Finder.
  h.table->set_rows({proc(49, "early", 1), proc(50, "Finder", 3, 1.5f, kNow - 90), zombie, stranger, proc(62, "parent", 1),
                     child, agent, helper});

  const auto entries = list_user_processes(h.reader, h.services);
  EXPECT_EQ(h.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200)}));
  std::vector<std::uint32_t> pids;
  for (const auto& e : entries) pids.push_back(e.pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{50, 60, 62, 63, 64, 65}));

  const ProcessListEntry& finder = entries[0];
  EXPECT_TRUE(finder.is_protected);
  EXPECT_TRUE(finder.whitelisted);
  EXPECT_EQ(finder.protected_reason_key, "process.protect.whitelisted");
  EXPECT_EQ(finder.uptime_secs, 90u);
  EXPECT_EQ(finder.cpu_percent, 1.5f);
  EXPECT_EQ(finder.status_key, "process.status.sleep");

  EXPECT_EQ(entries[1].status_key, "process.status.zombie");
  EXPECT_EQ(entries[1].parent_pid, std::nullopt);
  // 62 is the parent of 63.
  EXPECT_EQ(entries[2].protected_reason_key, "process.protect.parentOfOthers");
  EXPECT_FALSE(entries[2].whitelisted);
  EXPECT_EQ(entries[3].protected_reason_key, std::nullopt);
  EXPECT_FALSE(entries[3].is_protected);

  // Named after the bundle, read once for both of its processes.
  EXPECT_EQ(entries[4].name, "Foo Agent");
  EXPECT_EQ(entries[4].full_name, "Foo Agent");
  EXPECT_EQ(entries[5].name, "Foo");
  EXPECT_EQ(entries[5].icon_base64, "icon:/Applications/Foo.app");
  // Two processes in one bundle cost one display-name read.
  EXPECT_EQ(h.name_reads, 1);
  for (const auto& e : entries) {
    EXPECT_TRUE(e.ports.empty());
    EXPECT_TRUE(e.selection_key.empty());
  }
}

// Everything the running program started is the program: listed as a protected name, never a
// row of the optimisation list, however much it uses.
TEST(ProcessScans, TheProgramsOwnTreeIsProtectedAsTheProgram) {
  Harness h;
  ProcessInfo self = proc(300, "tidora-ipc", 10);
  ProcessInfo web = proc(301, "web-helper", 900, 50.0f);  // a name on no list
  web.parent_pid = 300;
  ProcessInfo sandboxed = proc(302, "sandboxed", 900, 50.0f);
  sandboxed.parent_pid = 301;
  ProcessInfo mine = proc(400, "mine", 900, 50.0f);
  h.table->set_rows({self, web, sandboxed, mine});
  // self_pid 300 makes 300, its child 301 and grandchild 302 the program's tree.
  h.services.self_pid = 300;

  // Only 400 remains; its 50 % CPU is above 20, so it is a hog.
  EXPECT_EQ(h.scan_pids(), (std::vector<std::uint32_t>{400}));

  for (const auto& e : list_user_processes(h.reader, h.services)) {
    // Every pid but 400 belongs to the program's tree.
    const bool own = e.pid != 400;
    EXPECT_EQ(e.whitelisted, own) << e.pid;
    EXPECT_EQ(e.is_protected, own) << e.pid;
    if (own) {
      EXPECT_EQ(e.protected_reason_key, "process.protect.whitelisted") << e.pid;
    }
  }
}

// A list takes a reading that was under way when it was asked for (and so finished after), never
// one that had finished before, however recent.
TEST(PairedReading, SharedOnlyWithAListAskedForWhileItRan) {
  using Clock = std::chrono::steady_clock;
  Harness h;
  h.table->set_rows({proc(60, "one", 1)});
  // Not enabled: every caller reads afresh, even one asked for before the last reading ended.
  const auto early = Clock::now() - std::chrono::hours(1);
  list_user_processes(h.reader, h.services, early);
  list_user_processes(h.reader, h.services, early);
  // Two lists with two refreshes each.
  EXPECT_EQ(h.table->refresh_count(), 4);

  h.reader.share.enabled = true;
  // Asked for while the scan's reading (a longer pause) ran: that reading answers it.
  h.table->set_rows({proc(60, "one", 1), proc(61, "two", 1)});
  // asked is taken before the scan starts. The scan's reading finishes after it and paused 400 ms,
  // at least the list's 200 ms.
  auto asked = Clock::now();
  h.scan_pids();
  h.table->set_rows({proc(60, "one", 1), proc(61, "two", 1), proc(62, "three", 1)});
  // The list is served by the scan's reading: it sees the two-row table, and no refresh happens (6
  // = 4 + the scan's 2).
  EXPECT_EQ(list_user_processes(h.reader, h.services, asked).size(), 2u);
  EXPECT_EQ(h.table->refresh_count(), 6);

  // Asked for after that reading had ended, a moment later: a reading of its own.
  EXPECT_EQ(list_user_processes(h.reader, h.services).size(), 3u);
  EXPECT_EQ(h.table->refresh_count(), 8);
  EXPECT_EQ(h.pauses.back(), kListPause);

  // The list's reading does not stand in for a scan's longer pause, even when asked meanwhile.
  asked = Clock::now() - std::chrono::seconds(1);
  h.scan_pids();
  EXPECT_EQ(h.pauses.back(), kScanPause);
  EXPECT_EQ(h.table->refresh_count(), 10);

  // Something acted on the processes: the reading is forgotten, whoever waited for it.
  asked = Clock::now() - std::chrono::seconds(1);
  // forget sets finished to the epoch, which is never after asked.
  h.reader.share.forget();
  h.table->set_rows({proc(60, "one", 1)});
  EXPECT_EQ(list_user_processes(h.reader, h.services, asked).size(), 1u) << "a termination must show at once";
  EXPECT_EQ(h.table->refresh_count(), 12);
  // The second list, asked at the same moment, is served by the reading just taken for the first:
  // that reading finished after asked and paused as long.
  EXPECT_EQ(list_user_processes(h.reader, h.services, asked).size(), 1u) << "the new reading ran while it waited";
  EXPECT_EQ(h.table->refresh_count(), 12);
}

// The lists of one shared reading read the ports once, for the whole table, and each takes its
// own part; a new reading reads them again; without sharing every caller asks for its own pids.
TEST(PairedReading, ListsOfOneReadingShareItsPorts) {
  Harness h;
  h.table->set_rows({proc(60, "one", 1), proc(61, "two", 1), proc(62, "three", 1)});
  h.ports = {{61, {8080}}, {62, {22, 443}}};
  int lookups = 0;
  // As the system's lookup: the ports of the pids asked for.
  const PortLookup counted = [&](std::span<const std::uint32_t> pids) {
    ++lookups;
    PortsByPid asked;
    for (const auto& [pid, ports] : h.services.ports(pids)) {
      if (std::find(pids.begin(), pids.end(), pid) != pids.end()) asked.emplace(pid, ports);
    }
    return asked;
  };
  // 99 is not in the table.
  const std::uint32_t some[] = {62, 99};
  const PortsByPid alone{{62, {22, 443}}};

  // Sharing is off, so the lookup is asked only for {62, 99}.
  read_paired(h.reader, kListPause, h.services.pause);
  EXPECT_EQ(ports_of_reading(h.reader, counted, some), alone);
  EXPECT_EQ(h.port_requests, (std::vector<std::uint32_t>{62, 99}));

  h.reader.share.enabled = true;
  // With sharing on, the first call fetches the whole table {60, 61, 62} once and the second is
  // served from the cache. That makes lookups 2: one without sharing, one with it.
  read_paired(h.reader, kListPause, h.services.pause);
  EXPECT_EQ(ports_of_reading(h.reader, counted, some), alone);
  EXPECT_EQ(h.port_requests, (std::vector<std::uint32_t>{60, 61, 62})) << "the first asks for the whole table";
  const std::uint32_t other[] = {61};
  EXPECT_EQ(ports_of_reading(h.reader, counted, other), (PortsByPid{{61, {8080}}}));
  EXPECT_EQ(lookups, 2);

  // forget and a new reading give a new finished time, so the ports are fetched again. Now only 61
  // holds a port, so {62, 99} gets an empty map, and lookups reaches 3.
  h.reader.share.forget();
  h.ports = {{61, {9090}}};
  read_paired(h.reader, kListPause, h.services.pause);
  EXPECT_EQ(ports_of_reading(h.reader, counted, other), (PortsByPid{{61, {9090}}}));
  EXPECT_EQ(ports_of_reading(h.reader, counted, some), PortsByPid{});
  EXPECT_EQ(lookups, 3);
}

TEST(DisplayNameTest, BundleWebKitAndReverseDomainRules) {
  struct Case {
    const char* process;
    std::optional<std::string> bundle_name;
    const char* name;
    std::optional<std::string> key;
  };
  // The whitespace-only bundle name (one ordinary, one non-ASCII space) lets the WebKit key apply.
  // The real name "Mail" wins over the key. The lower-case WebKit name matches no key and falls to
  // the last-part rule.
  const Case cases[] = {
      {"Foo Agent", "Foo", "Foo Agent", std::nullopt},
      {"foo", "Foo Studio", "Foo Studio", std::nullopt},
      {"Foo", "Foo", "Foo", std::nullopt},
      {"com.apple.WebKit.WebContent", std::nullopt, "com.apple.WebKit.WebContent", "process.name.webkitWebContent"},
      {"com.apple.WebKit.Networking", std::nullopt, "com.apple.WebKit.Networking", "process.name.webkitNetworking"},
      {"com.apple.WebKit.GPU", " \u3000", "com.apple.WebKit.GPU", "process.name.webkitGpu"},
      {"com.apple.WebKit.WebContent", "Mail", "Mail", std::nullopt},
      {"com.apple.webkit.gpu", std::nullopt, "gpu", std::nullopt},
      {"com.example.agent", std::nullopt, "agent", std::nullopt},
      {".hidden", std::nullopt, ".hidden", std::nullopt},
      {"trailing.", std::nullopt, "trailing.", std::nullopt},
      {"a.b.", std::nullopt, "a.b.", std::nullopt},
      {"plain", std::nullopt, "plain", std::nullopt},
  };
  for (const auto& c : cases) {
    const DisplayName got = process_display_name(c.process, c.bundle_name);
    EXPECT_EQ(got.name, c.name) << c.process;
    EXPECT_EQ(got.name_key, c.key) << c.process;
  }
}

TEST(ProcessJson, RowHasItsEighteenKeysInOrder) {
  ProcessRow row;
  row.pid = 4242;
  row.name = "node";
  row.exe = "/usr/bin/node";
  row.start_time = 1700000000;
  // A NaN CPU must serialise as null.
  row.cpu_percent = std::numeric_limits<float>::quiet_NaN();
  row.memory_mb = 163.84;
  row.kind = ProcessKind::Idle;
  row.risk = ProcessRisk::Low;
  row.reason_key = "process.reason.idle";
  row.reason_params = {{"uptime_min", "21"}};
  row.ports = {3000, 5432};
  row.selection_key = "ab";
  EXPECT_EQ(json_dump(process_row_to_json(row)),
            R"({"pid":4242,"name":"node","exe":"/usr/bin/node","start_time":1700000000,"cpu_percent":null,)"
            R"("memory_mb":163.84,"kind":"idle","risk":"low","default_select":false,)"
            R"("reason_key":"process.reason.idle","reason_params":[["uptime_min","21"]],"ports":[3000,5432],)"
            R"("icon_base64":null,"selection_key":"ab","protected":false,"protected_reason_key":null,)"
            R"("protected_reason_params":[],"whitelisted":false})");
  // Exactly 18 keys, with none added or missing.
  EXPECT_EQ(process_row_to_json(row).size(), 18u);
}

TEST(ProcessJson, ListEntryHasItsEighteenKeysInOrder) {
  // Defaults remain: parent_pid null, exe "", ports [], selection_key "". All of them still appear
  // as keys.
  ProcessListEntry e;
  e.pid = 77;
  e.name = "WebContent";
  e.name_key = "process.name.webkitWebContent";
  e.full_name = "com.apple.WebKit.WebContent";
  e.start_time = 5;
  e.cpu_percent = 0.1f;
  e.memory_mb = 0.5;
  e.uptime_secs = 60;
  e.status_key = "process.status.run";
  e.icon_base64 = "iVBO";
  e.is_protected = true;
  e.protected_reason_key = "process.protect.whitelisted";
  e.whitelisted = true;
  EXPECT_EQ(json_dump(process_list_entry_to_json(e)),
            R"({"pid":77,"parent_pid":null,"name":"WebContent","name_key":"process.name.webkitWebContent",)"
            R"("full_name":"com.apple.WebKit.WebContent","exe":"","start_time":5,"cpu_percent":0.1,"memory_mb":0.5,)"
            R"("uptime_secs":60,"status_key":"process.status.run","ports":[],"icon_base64":"iVBO","protected":true,)"
            R"("protected_reason_key":"process.protect.whitelisted","protected_reason_params":[],"whitelisted":true,)"
            R"("selection_key":""})");
  e.parent_pid = 1;
  // A set parent_pid becomes a number.
  EXPECT_EQ(process_list_entry_to_json(e)["parent_pid"], 1);
  EXPECT_EQ(process_list_entry_to_json(e).size(), 18u);
}

TEST(ProcessJson, ScanWrapsHealthRowsAndTime) {
  ProcessScan scan;
  scan.scanned_at_ms = 1700000000123;
  scan.processes.emplace_back().pid = 9;
  const Json j = process_scan_to_json(scan);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"health", "processes", "scanned_at_ms"}));
  EXPECT_EQ(j["processes"][0]["pid"], 9);
  EXPECT_EQ(j["scanned_at_ms"], 1700000000123u);
  // The health object carries 7 keys.
  EXPECT_EQ(j["health"].size(), 7u);
}

// The entry of `pid` in a full list read from the live system.
std::optional<ProcessListEntry> list_real_process(pid_t pid) {
  // Uses the real services through the default argument, so it reads the live machine and pauses
  // kListPause.
  SystemReader reader = new_system_reader();
  for (auto& e : list_user_processes(reader)) {
    if (e.pid == static_cast<std::uint32_t>(pid)) return std::move(e);
  }
  return std::nullopt;
}

TEST(ListUserProcesses, RealChildrenWithStableStartAndCpu) {
  SpawnedChild sleeper({"/bin/sleep", "30"});
  SpawnedChild busy({"/bin/sh", "-c", "while :; do :; done"});
  // /bin/true exits immediately; because it is not reaped, it stays a zombie until the test ends.
  SpawnedChild zombie({"/bin/true"});
  ASSERT_TRUE(zombie.wait_for_zombie());
  ASSERT_TRUE(testing::wait_for_program(sleeper.pid(), "/bin/sleep"));
  // Wait until the sleeper is actually sleeping, so its status key is stable.
  ASSERT_TRUE(testing::wait_until([&] { return testing::process_state_of(sleeper.pid()) == 'S'; }));

  SystemReader reader = new_system_reader();
  auto find = [](const std::vector<ProcessListEntry>& list, pid_t pid) -> const ProcessListEntry* {
    for (const auto& e : list) {
      if (e.pid == static_cast<std::uint32_t>(pid)) return &e;
    }
    return nullptr;
  };
  const auto first = list_user_processes(reader);
  // Each list does its own paired reading on the same reader. The second must report the same
  // start_time and a positive CPU for the busy loop.
  const auto second = list_user_processes(reader);
  for (const auto* list : {&first, &second}) {
    ASSERT_NE(find(*list, sleeper.pid()), nullptr);
    ASSERT_NE(find(*list, busy.pid()), nullptr);
    ASSERT_NE(find(*list, zombie.pid()), nullptr);
  }
  EXPECT_EQ(find(first, sleeper.pid())->start_time, find(second, sleeper.pid())->start_time);
  EXPECT_EQ(find(first, sleeper.pid())->full_name, "sleep");
  // canonical() resolves any link, since the list reports the resolved executable path.
  EXPECT_EQ(find(first, sleeper.pid())->exe, std::filesystem::canonical("/bin/sleep").string());
  // The spawned children are children of this test process.
  EXPECT_EQ(find(first, sleeper.pid())->parent_pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_GT(find(second, busy.pid())->cpu_percent, 0.0f);
  EXPECT_EQ(find(second, zombie.pid())->status_key, "process.status.zombie");
  EXPECT_EQ(find(second, sleeper.pid())->status_key, "process.status.sleep");
}

TEST(ListUserProcesses, RealProcessInsideABundleTakesItsDisplayName) {
  testing::TempDir dir;
  const auto bundle = dir / "Foo Studio.app";
  const auto exe = bundle / "Contents/MacOS/foo";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::copy_file("/bin/sleep", exe);
  // The Info.plist names the bundle "Foo Studio", so the list shows that name while full_name
  // stays "foo".
  testing::write_file(bundle / "Contents/Info.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>CFBundleDisplayName</key><string>Foo Studio</string></dict></plist>\n");
  SpawnedChild child({exe.string(), "30"});
  ASSERT_TRUE(testing::wait_for_program(child.pid(), exe));
  const auto listed_entry = list_real_process(child.pid());
  ASSERT_TRUE(listed_entry);
  const auto it = &*listed_entry;
  EXPECT_EQ(it->name, "Foo Studio");
  EXPECT_EQ(it->full_name, "foo");
  EXPECT_EQ(it->name_key, std::nullopt);
  // The bundle names no icon file.
  EXPECT_EQ(it->icon_base64, std::nullopt);
}

TEST(ProcessIdentity, ListedTargetMatchesTheLiveLookup) {
  // The re-check before termination compares these fields one by one; any difference in how the
  // list and the lookup read a process would refuse every termination.
  testing::TempDir dir;
  const auto exe = dir / "tidora-identity-sleeper";
  std::filesystem::copy_file("/bin/sleep", exe);
  SpawnedChild child({exe.string(), "30"});
  ASSERT_TRUE(testing::wait_for_program(child.pid(), exe));
  const auto listed_entry = list_real_process(child.pid());
  ASSERT_TRUE(listed_entry);
  const auto it = &*listed_entry;
  // process_target_of turns the list entry into the identity that the termination re-check
  // compares.
  const ProcessTarget listed = process_target_of(*it);

  SystemProcessLookup lookup(new_whitelist_predicate(nullptr));
  const std::int32_t pids[] = {child.pid()};
  const auto fresh = lookup.snapshot(pids);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 1u);
  const ProcessTarget& live = fresh->front();
  EXPECT_EQ(live.name, "tidora-identity-sleeper");
  EXPECT_EQ(live.name, listed.name);
  EXPECT_EQ(live.exe_path, listed.exe_path);
  EXPECT_EQ(live.start_time, listed.start_time);
  EXPECT_EQ(live.start_ticks, listed.start_ticks);
  // A non-zero start_ticks ensures the equality check is not between two default values.
  EXPECT_NE(listed.start_ticks, 0u);
  EXPECT_EQ(live.pid, listed.pid);
  EXPECT_EQ(live.is_protected, listed.is_protected);
  EXPECT_EQ(live.whitelisted, listed.whitelisted);
}

}  // namespace
}  // namespace tidora
