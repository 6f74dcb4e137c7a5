/*
 * Tests the listing at three levels. build_running_app, the main-process pickers and
 * desktop_process_owners run on hand-built rows in a FakeProcessTable. list_running_apps runs on a
 * SystemReader whose table and system info are fakes, and the SleeperBundles tests use real
 * processes started from copies of /bin/sleep placed in temporary bundles and directories.
 * fake_services fixes the clock at kNow and records every pause and port request, so uptimes and
 * call counts can be asserted exactly. The last test counts environment reads per pid to show that
 * an entry is read once per process, or twice when none is found.
 */
#include "engine/apps/running_apps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/json.h"
#include "engine/process/process_scan.h"
#include "support/fake_app_bundles.h"
#include "support/fake_process_table.h"
#include "support/fake_system_info.h"
#include "support/spawned_child.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeAppBundles;
using testing::TempDir;
using testing::write_fake_info_plist;

// Fixed wall clock shared by fake_services and the rows' start times.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kOld = kNow - 3600;  // old enough not to count as young
constexpr std::uint64_t kMb = 1048576;

// A row owned by the effective user, started an hour before kNow and named by its executable's
// file name; memory is given in MB and defaults to 1.
ProcessInfo proc(std::uint32_t pid, std::optional<std::uint32_t> parent, std::string exe, std::uint64_t memory_mb = 1) {
  ProcessInfo p;
  p.pid = pid;
  p.parent_pid = parent;
  p.name = fs::path(exe).filename().string();
  p.exe = std::move(exe);
  p.uid = ::geteuid();
  p.start_time = kOld;
  // Distinct ticks per pid make root_process_of's earliest-start rule follow pid order unless a
  // test overrides a row.
  p.start_ticks = 100000 + pid;  // one process apart from another started within the same second
  p.memory_bytes = memory_mb * kMb;
  return p;
}

// Everything the fake services were asked, in call order.
struct Recorded {
  std::vector<std::vector<std::uint32_t>> port_calls;
  std::vector<std::chrono::milliseconds> pauses;
};

// recorded is shared with the lambdas, so calls made during a listing show up in the test's copy;
// ports returns the same map for any request.
RunningAppsServices fake_services(const FakeAppBundles& bundles, std::shared_ptr<Recorded> recorded, PortsByPid ports = {}) {
  RunningAppsServices s;
  s.pause = [recorded](std::chrono::milliseconds ms) { recorded->pauses.push_back(ms); };
  s.now_secs = [] { return kNow; };
  s.ports = [recorded, ports](std::span<const std::uint32_t> pids) {
    recorded->port_calls.emplace_back(pids.begin(), pids.end());
    return ports;
  };
  s.bundles = bundles.reader();
  return s;
}

// Flattens the children to (pid, depth) pairs in listed order.
std::vector<std::pair<std::uint32_t, std::uint64_t>> pid_depths(const RunningApp& app) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  for (const auto& child : app.children) out.emplace_back(child.pid, child.depth);
  return out;
}

TEST(RunningAppTree, MainTreeFirstThenOutsideRootsByMemoryEachDepthFirstInPidOrder) {
  const std::string b = "/Applications/Foo.app/Contents/MacOS/";
  testing::FakeProcessTable table({
      proc(1, std::nullopt, "/sbin/init"),
      proc(200, 1, b + "Foo Worker", 10),
      proc(105, 100, b + "Foo Helper"),
      proc(100, 1, b + "Foo"),
      proc(107, 103, b + "Foo Renderer"),
      proc(103, 100, b + "Foo Helper 2"),
      proc(201, 1, b + "Foo Server", 50),
      proc(202, 201, b + "Foo Server Child"),
  });
  // The group points into table.processes(), so it is taken after the rows are loaded.
  table.refresh();
  ProcessGroup group;
  for (const auto& p : table.processes()) {
    // init stays out of the group, so 100, 200 and 201 have a parent outside it.
    if (p.pid != 1) group.push_back(&p);
  }
  FakeAppBundles bundles;
  auto recorded = std::make_shared<Recorded>();
  const auto app = build_running_app(table, "/Applications/Foo.app", group, fake_services(bundles, recorded));
  ASSERT_TRUE(app);
  // "…/MacOS/Foo" is the shortest path, so 100 is main.
  EXPECT_EQ(app->main_pid, 100u);
  EXPECT_EQ(app->all_pids, (std::vector<std::uint32_t>{200, 105, 100, 107, 103, 201, 202}));
  // Under 100, child 103 comes before 105 by pid and brings its child 107 along; outside roots
  // follow, 201 (50 MB) before 200 (10 MB).
  EXPECT_EQ(pid_depths(*app), (std::vector<std::pair<std::uint32_t, std::uint64_t>>{
                                  {100, 0}, {103, 1}, {107, 2}, {105, 1}, {201, 0}, {202, 1}, {200, 0}}));
  for (const auto& child : app->children) EXPECT_EQ(child.is_main, child.pid == 100u) << child.pid;
  // 10 + 50 + five rows of 1 MB = 65.
  EXPECT_DOUBLE_EQ(app->memory_mb, 65.0);
  // kNow − kOld = 3600.
  EXPECT_EQ(app->uptime_secs, 3600u);
  EXPECT_EQ(app->name, "Foo");  // no Info.plist: the bundle's stem
  EXPECT_EQ(app->bundle_id, "");
  EXPECT_EQ(app->icon_base64, std::nullopt);
  EXPECT_FALSE(app->is_system);
  // Parents of others are protected; the rest are old and plainly named.
  EXPECT_EQ(app->protected_process_count, 3u);
  EXPECT_EQ(app->whitelisted_process_count, 0u);
  // A termination plan knows each process to the tick it started.
  for (const auto& target : app_termination_entry_of(*app).processes) {
    EXPECT_EQ(target.start_ticks, 100000u + static_cast<std::uint64_t>(target.pid)) << target.pid;
  }

  // An empty group gives no app.
  EXPECT_FALSE(build_running_app(table, "/Applications/Foo.app", {}, fake_services(bundles, recorded)));
}

TEST(RunningAppTree, ACycleOfParentsEndsAndEveryMemberAppearsOnce) {
  // Each row is the other's parent, so neither is a root of the group.
  testing::FakeProcessTable table({proc(300, 301, "/A.app/a"), proc(301, 300, "/A.app/bb")});
  table.refresh();
  ProcessGroup group{&table.processes()[0], &table.processes()[1]};
  FakeAppBundles bundles;
  const auto app = build_running_app(table, "/A.app", group, fake_services(bundles, std::make_shared<Recorded>()));
  ASSERT_TRUE(app);
  // 300 has the shorter path and leads; 301 follows as its child, and 300 reached again through
  // 301 is skipped.
  EXPECT_EQ(pid_depths(*app), (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{300, 0}, {301, 1}}));
}

// A bundle's process that the running program started is the program: whitelisted like a
// protected name, while its sibling from the same bundle is not.
TEST(RunningAppMarks, ProcessesOfTheProgramsTreeAreWhitelisted) {
  // 701 descends from self_pid 700 while 702 does not; 700 itself is outside the group.
  testing::FakeProcessTable table({proc(700, 1, "/usr/bin/driver"), proc(701, 700, "/B.app/Contents/MacOS/helper"),
                                   proc(702, 1, "/B.app/Contents/MacOS/other")});
  table.refresh();
  FakeAppBundles bundles;
  auto services = fake_services(bundles, std::make_shared<Recorded>());
  services.self_pid = 700;
  const auto app =
      build_running_app(table, "/B.app", {&table.processes()[1], &table.processes()[2]}, services);
  ASSERT_TRUE(app);
  ASSERT_EQ(app->children.size(), 2u);
  for (const auto& child : app->children) {
    // Only the process in the program's own tree is whitelisted.
    EXPECT_EQ(child.whitelisted, child.pid == 701) << child.pid;
  }
  EXPECT_EQ(app->whitelisted_process_count, 1u);
}

TEST(RunningAppMain, ShortestPathThenLowestPidAndNoPathCountsAsLongest) {
  ProcessInfo agent = proc(10, 1, "/X.app/Contents/MacOS/Foo Agent");
  ProcessInfo foo = proc(11, 1, "/X.app/Contents/MacOS/Foo");
  ProcessInfo twin = proc(9, 1, "/X.app/Contents/MacOS/Fop");
  ProcessInfo pathless = proc(2, 1, "");
  pathless.exe.reset();
  // "Foo" is shorter than "Foo Agent".
  EXPECT_EQ(main_process_of({&agent, &foo})->pid, 11u);
  // Equal lengths fall to the lower pid, 9.
  EXPECT_EQ(main_process_of({&foo, &twin})->pid, 9u);
  // A row without a path ranks last, even against a longer path.
  EXPECT_EQ(main_process_of({&pathless, &agent})->pid, 10u);
  // An empty group gives nullptr.
  EXPECT_EQ(main_process_of({}), nullptr);
}

// A desktop program's processes: those running its own program, the one its launch started (not
// the programs that inherited the launch's environment), and their descendants; the main one is
// the root of the group, whatever its path.
TEST(DesktopProcessOwners, OwnProgramOrLaunchedProcessThenDescendantsUpToABundle) {
  // The terminal matches by its program path, Notes only by its entry.
  AppProcessMatch term;
  term.entry = "/home/u/.local/share/applications/term.desktop";
  term.program = "/home/u/.local/lib/term/term-server";
  AppProcessMatch notes;
  notes.entry = "/home/u/.local/share/applications/notes.desktop";
  const std::vector<AppProcessMatch> apps{term, notes};
  std::vector<ProcessInfo> table = {
      proc(10, 1, "/home/u/.local/lib/term/term-server"),  // the terminal, by its program
      proc(11, 10, "/usr/bin/bash"),                       // the shell in it
      proc(12, 11, "/usr/bin/vi"),                         // a program in the shell
      proc(13, 11, "/Applications/Foo.app/Contents/MacOS/Foo"),  // a bundle started from it
      proc(14, 13, "/usr/bin/helper"),                     // the bundle's child: not the terminal's
      proc(20, 1, "/home/u/miniconda3/bin/python3.11"),    // Notes, launched
      proc(21, 20, "/home/u/miniconda3/bin/python3.11"),   // its worker
      proc(30, 1, "/home/u/miniconda3/bin/python3.11"),    // an unrelated notebook server
      proc(40, 41, "/usr/bin/sleep"),                      // a loop of parents owned by nobody
      proc(41, 40, "/usr/bin/sleep"),
  };
  ProcessGroup all;
  for (const auto& p : table) all.push_back(&p);
  std::vector<std::size_t> env_reads;
  // Claimed means any executable containing ".app/", which here is row 13 only.
  const auto owners = desktop_process_owners(
      apps, all, [&](std::size_t i) { return all[i]->exe->find(".app/") != std::string::npos; },
      [&](std::size_t i) -> std::optional<std::string> {
        env_reads.push_back(i);
        // Every process below a launch inherits its variables; only the launched pid names the entry.
        return all[i]->pid == 20 ? std::optional<std::string>(notes.entry) : std::nullopt;
      });
  // 10 by program, 11 and 12 through it; 13 claimed and 14 none through it; 20 by launch entry, 21
  // through it; 30 a root with nothing; 40 and 41 a loop with nothing.
  const std::vector<std::optional<std::size_t>> want = {0, 0, 0, std::nullopt, std::nullopt, 1, 1, std::nullopt,
                                                         std::nullopt, std::nullopt};
  EXPECT_EQ(owners, want);
  // The environment is read only where the executable does not tell.
  EXPECT_THAT(env_reads, ::testing::ElementsAre(1, 2, 4, 5, 6, 7, 8, 9));

  ProcessGroup term_group{all[2], all[1], all[0]};
  // vi has the shortest path, but its parent 11 is a member, so it is no root.
  EXPECT_EQ(root_process_of(term_group)->pid, 10u);  // not /usr/bin/vi, the shortest path
  // Two roots: the earlier started.
  ProcessInfo later = proc(5, 1, "/bin/x");
  // later is also a root, its parent 1 being outside, but its ticks exceed pid 20's 100020.
  later.start_ticks = 999999999;
  ProcessGroup two_roots{&later, all[5], all[6]};
  EXPECT_EQ(root_process_of(two_roots)->pid, 20u);
}

TEST(RunningAppMarks, ProtectedNamesAreWhitelistedSystemLocationsAreSystem) {
  ProcessInfo finder = proc(400, 1, "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder");
  testing::FakeProcessTable table({finder});
  table.refresh();
  FakeAppBundles bundles;
  const auto app = build_running_app(table, "/System/Library/CoreServices/Finder.app", {&table.processes()[0]},
                                     fake_services(bundles, std::make_shared<Recorded>()));
  ASSERT_TRUE(app);
  ASSERT_EQ(app->children.size(), 1u);
  const auto& child = app->children[0];
  EXPECT_TRUE(child.is_protected);
  EXPECT_TRUE(child.whitelisted);
  // The reason key records the name verdict.
  EXPECT_EQ(child.protected_reason_key, "process.protect.whitelisted");
  EXPECT_EQ(app->protected_process_count, 1u);
  EXPECT_EQ(app->whitelisted_process_count, 1u);
  EXPECT_TRUE(app->is_system);

  struct Case {
    const char* bundle;
    bool system;
  };
  // The prefixes are compared as text: "/Systemic/" does not start with "/System/".
  for (const Case c : {Case{"/System/Applications/Notes.app", true}, Case{"/Library/CoreServices/Dock.app", true},
                       Case{"/usr/libexec/Helper.app", true}, Case{"/Applications/Notes.app", false},
                       Case{"/Systemic/Notes.app", false}}) {
    const auto a = build_running_app(table, c.bundle, {&table.processes()[0]},
                                     fake_services(bundles, std::make_shared<Recorded>()));
    // The same Finder row serves every case; only the bundle path decides is_system.
    EXPECT_EQ(a->is_system, c.system) << c.bundle;
  }
}

// reader_ owns the fake table, while table_ keeps a plain pointer to it for setting rows and
// reading refresh counts.
class RunningAppsListing : public ::testing::Test {
 protected:
  RunningAppsListing() {
    auto table = std::make_unique<testing::FakeProcessTable>();
    table_ = table.get();
    reader_.system = std::make_unique<testing::FakeSystemInfo>();
    reader_.processes = std::move(table);
  }
  TempDir tmp;
  FakeAppBundles bundles;
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  SystemReader reader_;
  testing::FakeProcessTable* table_ = nullptr;
};

TEST_F(RunningAppsListing, GroupsTheUsersProcessesByInnermostBundleWithPortsAndMemoryOrder) {
  const std::string foo = (tmp / "Foo.app").string();
  const std::string helper = foo + "/Contents/Frameworks/Helper.app";
  write_fake_info_plist(foo, "Foo Display", "com.example.foo");
  // Another uid: skipped though it runs from inside Foo.app.
  ProcessInfo stranger = proc(60, 1, foo + "/Contents/MacOS/Foo Other User", 500);
  stranger.uid = ::geteuid() + 1;
  // No executable: skipped.
  ProcessInfo pathless = proc(61, 1, "", 500);
  pathless.exe.reset();
  table_->set_rows({
      proc(50, 1, foo + "/Contents/MacOS/Foo", 5),
      proc(51, 50, helper + "/Contents/MacOS/Helper", 100),
      proc(52, 50, foo + "/Contents/MacOS/Foo Agent", 5),
      proc(53, 1, "/usr/bin/ssh", 900),
      stranger,
      pathless,
      proc(54, 1, (tmp / "Bar.app/Contents/MacOS/Bar").string(), 10),
  });
  const auto apps = list_running_apps(
      reader_, fake_services(bundles, recorded, PortsByPid{{50, {3000, 8080}}, {52, {3000, 4000}}, {51, {9000}}}));

  ASSERT_EQ(apps.size(), 3u);
  // The helper's 100 MB puts it first.
  EXPECT_EQ(apps[0].bundle_path, helper);  // 100 MB
  // Bar and Foo both hold 10 MB: they keep the order of their bundle paths.
  EXPECT_EQ(apps[1].bundle_path, (tmp / "Bar.app").string());
  const RunningApp& foo_app = apps[2];
  EXPECT_EQ(foo_app.bundle_path, foo);
  EXPECT_EQ(foo_app.name, "Foo Display");
  EXPECT_EQ(foo_app.bundle_id, "com.example.foo");
  EXPECT_EQ(foo_app.icon_base64, "icon:" + foo);
  EXPECT_EQ(foo_app.all_pids, (std::vector<std::uint32_t>{50, 52}));
  // 50's {3000, 8080} and 52's {3000, 4000}, merged and deduplicated.
  EXPECT_EQ(foo_app.ports, (std::vector<std::uint16_t>{3000, 4000, 8080}));
  EXPECT_EQ(foo_app.children[0].ports, (std::vector<std::uint16_t>{3000, 8080}));
  EXPECT_EQ(foo_app.children[1].ports, (std::vector<std::uint16_t>{3000, 4000}));
  EXPECT_EQ(apps[0].ports, (std::vector<std::uint16_t>{9000}));
  EXPECT_TRUE(apps[1].ports.empty());
  // The helper's parent is in another group: it is a root of its own.
  EXPECT_EQ(apps[0].children[0].depth, 0u);
  EXPECT_EQ(apps[0].children[0].parent_pid, 50u);

  ASSERT_EQ(recorded->port_calls.size(), 1u);
  // A single port request, for listed apps' pids only: ssh (53) is in no group.
  EXPECT_THAT(recorded->port_calls[0], ::testing::UnorderedElementsAre(50, 51, 52, 54));
  EXPECT_EQ(recorded->pauses, std::vector<std::chrono::milliseconds>{kAppListPause});
  // Two refreshes around the one pause.
  EXPECT_EQ(table_->refresh_count(), 2);
  EXPECT_EQ(static_cast<testing::FakeSystemInfo&>(*reader_.system).calls, "mcc");
}

// Pins the key order, null for an absent icon, parent and reason key, and the float width of 0.1f.
TEST(RunningAppJson, KeysInOrderWithNullsAndFloatWidths) {
  RunningApp app;
  app.bundle_path = "/Applications/Foo.app";
  app.name = "Foo";
  app.main_pid = 7;
  app.all_pids = {7};
  app.memory_mb = 1.5;
  app.cpu_percent = 0.1f;
  app.uptime_secs = 42;
  app.ports = {80};
  RunningAppChild child;
  child.pid = 7;
  child.name = "Foo";
  child.exe = "/Applications/Foo.app/Contents/MacOS/Foo";
  child.start_time = 9;
  child.memory_mb = 1.5;
  child.cpu_percent = 0.1f;
  child.is_main = true;
  child.protected_reason_params = {{"a", "b"}};
  app.children = {child};
  EXPECT_EQ(json_dump(running_app_to_json(app)),
            R"({"bundle_path":"/Applications/Foo.app","name":"Foo","bundle_id":"","icon_base64":null,"main_pid":7,)"
            R"("all_pids":[7],"children":[{"pid":7,"parent_pid":null,"name":"Foo",)"
            R"("exe":"/Applications/Foo.app/Contents/MacOS/Foo","start_time":9,"memory_mb":1.5,"cpu_percent":0.1,)"
            R"("ports":[],"is_main":true,"depth":0,"protected":false,"protected_reason_key":null,)"
            R"("protected_reason_params":[["a","b"]],"whitelisted":false,"selection_key":""}],)"
            R"("memory_mb":1.5,"cpu_percent":0.1,"uptime_secs":42,"ports":[80],"is_system":false,)"
            R"("protected_process_count":0,"whitelisted_process_count":0,"selection_key":""})");
}

// Copies of a sleeping program inside a bundle, started by the test.
class SleeperBundles : public ::testing::Test {
 protected:
  // Copies /bin/sleep to a path under tmp, so a spawned process runs from there.
  std::string copy_sleeper(const std::string& rel) {
    const fs::path dest = tmp / rel;
    fs::create_directories(dest.parent_path());
    fs::copy_file("/bin/sleep", dest);
    return dest.string();
  }
  TempDir tmp;
};

TEST_F(SleeperBundles, TwoCopiesInOneBundleFormOneAppWhoseMainIsTheShorterPath) {
  const std::string foo = copy_sleeper("Foo.app/Contents/MacOS/Foo");
  const std::string agent = copy_sleeper("Foo.app/Contents/MacOS/Foo Agent");
  testing::SpawnedChild agent_child({agent, "30"});
  testing::SpawnedChild foo_child({foo, "30"});

  SystemReader reader = new_system_reader();
  FakeAppBundles bundles;
  auto recorded = std::make_shared<Recorded>();
  auto services = fake_services(bundles, recorded);
  // The real clock, since the spawned processes start now.
  services.now_secs = [] { return static_cast<std::uint64_t>(::time(nullptr)); };
  const auto apps = list_running_apps(reader, services);

  const std::string bundle = (tmp / "Foo.app").string();
  const auto it = std::find_if(apps.begin(), apps.end(), [&](const RunningApp& a) { return a.bundle_path == bundle; });
  ASSERT_NE(it, apps.end());
  // "Foo" is shorter than "Foo Agent", so the Foo copy is main and listed first.
  EXPECT_EQ(it->main_pid, static_cast<std::uint32_t>(foo_child.pid()));
  EXPECT_THAT(it->all_pids, ::testing::UnorderedElementsAre(static_cast<std::uint32_t>(foo_child.pid()),
                                                             static_cast<std::uint32_t>(agent_child.pid())));
  ASSERT_EQ(it->children.size(), 2u);
  EXPECT_EQ(it->children[0].pid, static_cast<std::uint32_t>(foo_child.pid()));
  EXPECT_EQ(it->children[0].exe, foo);
  EXPECT_TRUE(it->children[0].is_main);
  EXPECT_EQ(it->name, "Foo");
}

TEST_F(SleeperBundles, CheckAppRunningComparesThePathTextAsAPrefix) {
  // A directory named "Foo.app Beta" shows that the prefix is compared as text.
  const std::string beta = copy_sleeper("Foo.app Beta/Contents/MacOS/x");
  auto table = new_system_process_table();
  const std::string foo = (tmp / "Foo.app").string();
  // Nothing runs from it yet.
  EXPECT_FALSE(check_app_running(*table, foo));
  {
    testing::SpawnedChild child({beta, "30"});
    EXPECT_TRUE(check_app_running(*table, foo));
    // The exact directory name matches too.
    EXPECT_TRUE(check_app_running(*table, foo + " Beta"));
    EXPECT_FALSE(check_app_running(*table, (tmp / "Other.app").string()));
  }
  // Once the block has ended, the same query is false again.
  EXPECT_FALSE(check_app_running(*table, foo));
}

TEST_F(SleeperBundles, ADesktopProgramGroupsItsProcessesUnderItsEntry) {
  // The two tool copies lie under the payload directory; other lies outside it.
  const std::string tool = copy_sleeper("Applications/Tool/bin/tool");
  const std::string helper = copy_sleeper("Applications/Tool/libexec/helper");
  const std::string other = copy_sleeper("elsewhere/other");
  testing::SpawnedChild tool_child({tool, "30"});
  testing::SpawnedChild helper_child({helper, "30"});
  testing::SpawnedChild other_child({other, "30"});

  DesktopApp app;
  app.path = (tmp / "applications/tool.desktop").string();
  app.id = "tool";
  app.name = "Tool";
  app.payload = fs::canonical(tmp / "Applications/Tool").string();
  app.payload_is_dir = true;
  SystemReader reader = new_system_reader();
  FakeAppBundles bundles;
  auto services = fake_services(bundles, std::make_shared<Recorded>());
  services.desktop_apps = [&] { return std::vector<DesktopApp>{app}; };
  // A fixed icon text to see that the desktop icon replaces the bundle one.
  services.desktop_icon = [](const DesktopApp&) { return std::optional<std::string>("aWNvbg=="); };
  const auto apps = list_running_apps(reader, services);

  const auto it = std::find_if(apps.begin(), apps.end(), [&](const RunningApp& a) { return a.bundle_path == app.path; });
  ASSERT_NE(it, apps.end());
  EXPECT_EQ(it->name, "Tool");
  EXPECT_EQ(it->bundle_id, "tool");
  EXPECT_EQ(it->icon_base64, "aWNvbg==");
  // is_system comes from the DesktopApp rather than the path prefixes.
  EXPECT_FALSE(it->is_system);
  EXPECT_THAT(it->all_pids, ::testing::UnorderedElementsAre(static_cast<std::uint32_t>(tool_child.pid()),
                                                             static_cast<std::uint32_t>(helper_child.pid())));
}

// A program that runs from nowhere its entry names is found by the entry its environment
// names. The environment is the one the process started with, so an entry found is read once
// for the process's life: not again by later lists, again for a new process.
TEST_F(SleeperBundles, TheEntryALaunchedProgramNamesIsReadOncePerProcess) {
  const std::string other = copy_sleeper("elsewhere/other");
  DesktopApp app;
  app.path = (tmp / "applications/tool.desktop").string();
  app.id = "tool";
  app.name = "Tool";
  app.payload = (tmp / "Applications/Tool").string();
  SystemReader reader = new_system_reader();
  FakeAppBundles bundles;
  auto services = fake_services(bundles, std::make_shared<Recorded>());
  services.desktop_apps = [&] { return std::vector<DesktopApp>{app}; };
  std::map<std::uint32_t, int> reads;
  std::uint32_t launched_pid = 0;
  // Counts reads per pid and names the entry only for launched_pid.
  services.launched_entry = [&](std::uint32_t pid) -> std::optional<std::string> {
    ++reads[pid];
    if (pid == launched_pid) return app.path;
    return std::nullopt;
  };
  const auto tool_pids = [&] {
    const auto apps = list_running_apps(reader, services);
    const auto it = std::find_if(apps.begin(), apps.end(), [&](const RunningApp& a) { return a.bundle_path == app.path; });
    return it == apps.end() ? std::vector<std::uint32_t>{} : it->all_pids;
  };
  // Names no entry for the whole test. Only processes the test starts are counted: the machine's
  // others may end, or run another program, between two lists, and are rightly read again.
  testing::SpawnedChild bystander({other, "30"});
  const auto bystander_pid = static_cast<std::uint32_t>(bystander.pid());

  // Each round starts a fresh process: two lists, one read, since a found entry settles at once.
  for (int round = 0; round < 2; ++round) {
    testing::SpawnedChild child({other, "30"});
    launched_pid = static_cast<std::uint32_t>(child.pid());
    EXPECT_EQ(tool_pids(), std::vector<std::uint32_t>{launched_pid});
    EXPECT_EQ(tool_pids(), std::vector<std::uint32_t>{launched_pid});
    EXPECT_EQ(reads[launched_pid], 1) << "round " << round;
  }
  // A first read that caught the process before its environment was in place names nothing;
  // the next list reads it again and finds the entry.
  {
    testing::SpawnedChild child({other, "30"});
    const auto pid = static_cast<std::uint32_t>(child.pid());
    // The first list reads none and stores it unsettled.
    launched_pid = 0;
    EXPECT_EQ(tool_pids(), std::vector<std::uint32_t>{});
    launched_pid = pid;
    // The second list reads again, now finds the entry, and groups the process under it.
    EXPECT_EQ(tool_pids(), std::vector<std::uint32_t>{pid});
    EXPECT_EQ(reads[pid], 2);
  }
  // A process that names no entry is read twice, in case the first read caught it starting its
  // program; then not again.
  EXPECT_EQ(tool_pids(), std::vector<std::uint32_t>{});
  EXPECT_EQ(reads[bystander_pid], 2);
}

}  // namespace
}  // namespace tidora
