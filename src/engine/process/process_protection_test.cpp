/*
 * Exercises the protection rules with fake process tables and a fixed clock, and tests the
 * whitelist against a real store opened in a temporary home. The tests pin down the whole-name
 * ASCII folding of protected names, the substring matching of component names, the precedence of
 * protection classes and reasons, and the program's own tree. They also show how each reader
 * treats a database that cannot answer: the shared reader lists nothing, while the termination
 * predicate treats every name as whitelisted.
 */
#include "engine/process/process_protection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/fake_process_table.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using testing::FakeProcessTable;
using testing::ScopedEnv;
using testing::TempDir;

// A fixed "now", passed explicitly to the age functions, so that ages do not depend on the real
// clock.
constexpr std::uint64_t kNow = 1'800'000'000;

// Defaults to a start one hour before kNow, so a process is not young unless a test says so. The
// executable path is set under /usr/bin and named after the process.
ProcessInfo proc(std::uint32_t pid, std::string name, std::optional<std::uint32_t> parent = std::nullopt,
                 std::uint64_t start = kNow - 3600) {
  ProcessInfo p;
  p.pid = pid;
  p.name = std::move(name);
  p.parent_pid = parent;
  p.exe = "/usr/bin/" + p.name;
  p.start_time = start;
  return p;
}

TEST(ProtectedNames, AsciiCaseFoldingOnly) {
  // Case folds for ASCII only, over whole names from either table.
  for (const char* name : {"KERNEL_TASK", "finder", "TIDORA", "Tidora", "itERM2", "mDNSResponder"}) {
    EXPECT_TRUE(is_protected_process_name(name)) << name;
  }
  // Length must match, and only A-Z fold: "ＦINDER" uses a full-width letter.
  for (const char* name : {"Finder ", "launchd2", "", "ＦINDER", "Dock\xC3\xA9"}) {
    EXPECT_FALSE(is_protected_process_name(name)) << name;
  }
}

TEST(ProtectedNames, ThePagesHelpersCountLikeTheProgramItself) {
  for (const char* name : {"WebKitWebProcess", "WebKitNetworkProcess", "webkitgpuprocess", "bwrap", "xdg-dbus-proxy"}) {
    EXPECT_TRUE(is_protected_process_name(name)) << name;
  }
  // Prefixes and extensions of a protected name do not match; the whole name must agree.
  for (const char* name : {"WebKitWebProces", "bwrap2", "xdg-dbus"}) EXPECT_FALSE(is_protected_process_name(name)) << name;
}

// The desktop's own processes on Linux count as the system's do, by whole name.
TEST(ProtectedNames, TheLinuxSessionsOwnRolesCountLikeTheSystems) {
  for (const char* name : {"Xorg", "gnome-shell", "KWIN_WAYLAND", "Hyprland", "systemd", "gnome-session-binary",
                           "gdm-session-worker", "dbus-broker", "pipewire-pulse", "NetworkManager",
                           "gnome-terminal-server", "konsole", "xterm", "wezterm-gui"}) {
    EXPECT_TRUE(is_protected_process_name(name)) << name;
  }
  // Near misses such as "gnome-session" (a prefix of a listed name) and "systemd-resolved" (an
  // extension) stay unprotected.
  for (const char* name : {"gnome-session", "gnome-session-binary2", "systemd-resolved", "Xorg2", "kitty-helper",
                           "bash", "sleep"}) {
    EXPECT_FALSE(is_protected_process_name(name)) << name;
  }
}

// The program's tree: this process (by pid, whatever its name), any process by the program's
// name, and everything below them, however deep; nothing beside or above them.
TEST(OwnProcessTree, HoldsTheProgramAndEveryDescendant) {
  // Roots of the walk: 600 is a root by name ("Tidora" folds to the program's name), while 900 is
  // one only when passed as self. Processes 1, 500 and 700 sit above or beside the tree and never
  // join it. With self 0, 900 and 901 drop out, because "tidora-ipc" does not match the name.
  FakeProcessTable table({proc(1, "init"), proc(500, "bash", 1), proc(600, "Tidora", 500), proc(601, "helper", 600),
                          proc(602, "deep", 601), proc(603, "deeper", 602), proc(700, "vim", 500),
                          proc(900, "tidora-ipc", 500), proc(901, "worker", 900), proc(950, "loop", 950)});
  table.refresh();
  using Set = std::unordered_set<std::uint32_t>;
  EXPECT_EQ(own_process_tree(table, 900), (Set{600, 601, 602, 603, 900, 901}));
  EXPECT_EQ(own_process_tree(table, 0), (Set{600, 601, 602, 603}));
  // A process that names itself as its parent ends the walk.
  EXPECT_EQ(own_process_tree(table, 950), (Set{600, 601, 602, 603, 950}));

  // The live re-check before a signal sees the same: a member is whitelisted and protected.
  const std::int32_t pids[] = {602, 700};
  // The predicate always says no, so 602 is whitelisted only through the tree, while 700 lies
  // outside it.
  const auto targets = snapshot_processes(pids, table, [](std::string_view) { return false; }, 900);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_TRUE(targets[0].whitelisted && targets[0].is_protected);
  EXPECT_FALSE(targets[1].whitelisted);
}

TEST(MultiProcessComponents, SubstringAndCaseSensitive) {
  // Each of these passes because it contains a listed fragment: "Archive Utility" holds "Arc",
  // "QQMusic" holds "QQ", and "my docker thing" holds "docker".
  for (const char* name : {"Archive Utility", "QQMusic", "com.docker.backend", "Google Chrome Helper (GPU)",
                           "飞书 Helper", "my docker thing"}) {
    EXPECT_TRUE(is_multi_process_component(name)) << name;
  }
  // Case matters: "Docker", "arc" and "qq" contain no fragment as written.
  for (const char* name : {"Docker", "arc", "qq", "Finder"}) EXPECT_FALSE(is_multi_process_component(name)) << name;
}

TEST(ProtectionClassTest, PrecedenceAndAge) {
  const std::unordered_set<std::uint32_t> parents = {10};
  struct Case {
    std::uint32_t pid;
    const char* name;
    std::uint64_t start;
    ProtectionClass expected;
  };
  // The age boundary is strict: 599 s is young, while exactly 600 s (kYoungProcessSecs) is not.
  const Case cases[] = {
      {10, "Arc Helper", kNow - 5, ProtectionClass::ParentOfOthers},  // parent wins over both others
      {11, "Arc Helper", kNow - 5, ProtectionClass::MultiProcessComponent},
      {12, "worker", kNow - 599, ProtectionClass::YoungProcess},
      {12, "worker", kNow - 600, ProtectionClass::None},
      {12, "worker", kNow + 100, ProtectionClass::YoungProcess},  // a future start is age 0
  };
  for (const auto& c : cases) EXPECT_EQ(protection_class(c.start, c.pid, c.name, parents, kNow), c.expected) << c.pid;
  EXPECT_EQ(process_age_secs(kNow + 100, kNow), 0u);
  // A start 1260 s before now gives 1260. A start after now gives 0, including when now itself is
  // 0.
  EXPECT_EQ(process_age_secs(kNow - 1260, kNow), 1260u);
  EXPECT_EQ(process_age_secs(5, 0), 0u);
}

TEST(ProtectionInfoTest, WhitelistedReasonWinsOverClass) {
  const std::unordered_set<std::uint32_t> parents = {10};
  struct Case {
    std::uint32_t pid;
    bool whitelisted;
    std::optional<std::string> reason;
    bool is_protected;
  };
  // Pid 10 is a parent, yet when whitelisted its reason is "whitelisted". Pid 12, an hour old and
  // not a component, gets no reason and no protection unless it is whitelisted.
  const Case cases[] = {
      {10, true, "process.protect.whitelisted", true},
      {10, false, "process.protect.parentOfOthers", true},
      {12, true, "process.protect.whitelisted", true},
      {12, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto info = protection_info(kNow - 3600, c.pid, "worker", parents, c.whitelisted, kNow);
    EXPECT_EQ(info.reason ? std::optional(info.reason->key) : std::nullopt, c.reason) << c.pid;
    if (info.reason) {
      EXPECT_TRUE(info.reason->params.empty());
    }
    EXPECT_EQ(info.is_protected, c.is_protected);
    EXPECT_EQ(info.whitelisted, c.whitelisted);
  }
  // At age 0, Safari is both young and a component; the component reason wins by precedence.
  EXPECT_EQ(protection_info(kNow, 11, "Safari", parents, false, kNow).reason->key,
            "process.protect.multiProcessComponent");
  EXPECT_EQ(protection_info(kNow, 12, "x", parents, false, kNow).reason->key, "process.protect.youngProcess");
}

TEST(MarkWhitelisted, KeepsAnExistingReason) {
  bool is_protected = false, whitelisted = false;
  std::optional<std::string> reason;
  mark_whitelisted(is_protected, reason, whitelisted, false);
  EXPECT_FALSE(is_protected || whitelisted || reason);
  mark_whitelisted(is_protected, reason, whitelisted, true);
  EXPECT_TRUE(is_protected && whitelisted);
  EXPECT_EQ(reason, "process.protect.whitelisted");
  reason = "process.protect.parentOfOthers";
  mark_whitelisted(is_protected, reason, whitelisted, true);
  EXPECT_EQ(reason, "process.protect.parentOfOthers");
}

// A store in a private home whose whitelist holds the process "node" (and a path entry "vim",
// which must not count).
class WhitelistStore : public ::testing::Test {
 protected:
  // Runs after the members are built, so HOME already points at the temporary home when the store
  // opens.
  void SetUp() override { open_store(); }
  // Opens (and, after break_store, recreates) the store with its two entries.
  void open_store() {
    auto opened = open_database();
    ASSERT_TRUE(opened) << opened.error().message;
    db = share_database(std::move(*opened));
    ASSERT_TRUE(add_whitelist_entry(*db, "process", "node", ""));
    ASSERT_TRUE(add_whitelist_entry(*db, "path", "vim", ""));
  }
  // Every later query fails, as with a damaged database file.
  void break_store() {
    auto guard = db->lock();
    ASSERT_TRUE(guard);
    // Dropping the table through the raw handle makes every later whitelist query fail.
    ASSERT_EQ(sqlite3_exec((*guard)->handle(), "DROP TABLE whitelist", nullptr, nullptr, nullptr), SQLITE_OK);
  }

  TempDir home;
  // Declared after home, so home exists when its path is read; members initialize in declaration
  // order.
  ScopedEnv home_env{"HOME", home.str()};
  SharedDatabase db;
};

TEST_F(WhitelistStore, ExactProcessEntriesOnly) {
  // contains is bytewise, so "Node" misses "node", and "vim" is a path entry. protects adds the
  // fixed tables with their case folding, so "finder" passes.
  const auto listed = ProcessWhitelist::read(*db);
  EXPECT_TRUE(listed.contains("node"));
  EXPECT_FALSE(listed.contains("Node"));
  EXPECT_FALSE(listed.contains("vim"));
  EXPECT_TRUE(listed.protects("finder"));
  EXPECT_FALSE(listed.protects("vim"));

  const auto decide = new_whitelist_predicate(db);
  EXPECT_TRUE(decide("node"));
  EXPECT_FALSE(decide("Node"));
  EXPECT_TRUE(decide("KERNEL_TASK"));
  // No store at all: only protected names count.
  const auto no_store = new_whitelist_predicate(nullptr);
  EXPECT_FALSE(no_store("node"));
  EXPECT_TRUE(no_store("Terminal"));
}

TEST_F(WhitelistStore, FailedQueryHidesNothingButBlocksTermination) {
  for (const bool poison : {false, true}) {
    // The store is reopened on each round, so each failure mode starts from a working store.
    open_store();
    if (poison) {
      // Poisoning the lock is the second way a query can fail, besides the dropped table.
      db->poison();
    } else {
      break_store();
    }
    // Lists keep showing rows when the database cannot answer...
    EXPECT_FALSE(ProcessWhitelist::read(*db).contains("node")) << poison;
    EXPECT_FALSE(ProcessWhitelist::read(*db).protects("vim")) << poison;
    EXPECT_TRUE(ProcessWhitelist::read(*db).protects("finder")) << poison;
    // ...but a termination decision treats the unanswered query as whitelisted.
    EXPECT_TRUE(new_whitelist_predicate(db)("vim")) << poison;
  }
}

TEST(ProcessLookupTest, MissingPidsAreLeftOutInRequestedOrder) {
  auto make_table = [] {
    // 7 has ended; 9 is the parent of 20; 5 is whitelisted by name.
    return std::make_unique<FakeProcessTable>(std::vector<ProcessInfo>{
        proc(9, "builder", 1), proc(5, "node", 1), proc(20, "cc", 9), proc(30, "x\xFFy", 1, 1)});
  };
  const WhitelistPredicate node_is_whitelisted = [](std::string_view name) { return name == "node"; };
  // No self pid is given and no process has the program's name, so the own tree is empty here.
  SystemProcessLookup lookup(node_is_whitelisted, make_table);
  // Pid 7 has ended and -1 is negative, so three targets remain, in request order: 5, 9, 30.
  const std::int32_t pids[] = {5, 7, 9, 30, -1};
  const auto targets = lookup.snapshot(pids);
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 3u);
  EXPECT_EQ((*targets)[0].pid, 5);
  EXPECT_EQ((*targets)[0].name, "node");
  EXPECT_EQ((*targets)[0].exe_path, "/usr/bin/node");
  EXPECT_TRUE((*targets)[0].whitelisted && (*targets)[0].is_protected);
  EXPECT_EQ((*targets)[1].pid, 9);
  // Pid 9 is protected as the parent of 20, but not whitelisted, since the predicate names only
  // node.
  EXPECT_TRUE((*targets)[1].is_protected);
  EXPECT_FALSE((*targets)[1].whitelisted);
  // The 0xFF byte becomes U+FFFD. A start at time 1 makes 30 old, and its name is no component, so
  // it is unprotected.
  EXPECT_EQ((*targets)[2].name, "x\uFFFDy");
  EXPECT_EQ((*targets)[2].start_time, 1u);
  EXPECT_FALSE((*targets)[2].is_protected);

  // An empty request gives an empty list, not an error.
  EXPECT_TRUE(lookup.snapshot({})->empty());
}

TEST_F(WhitelistStore, LookupOverABrokenStoreMarksTargetsWhitelisted) {
  auto make_table = [] { return std::make_unique<FakeProcessTable>(std::vector<ProcessInfo>{proc(5, "vim", 1)}); };
  SystemProcessLookup lookup(new_whitelist_predicate(db), make_table);
  const std::int32_t pids[] = {5};
  // Before the break, vim is not whitelisted, because it is only a path entry.
  ASSERT_FALSE(lookup.snapshot(pids)->at(0).whitelisted);
  break_store();
  const auto targets = lookup.snapshot(pids);
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 1u);
  // The plan recorded whitelisted = false, so the re-check refuses instead of signalling.
  EXPECT_TRUE(targets->at(0).whitelisted);
  EXPECT_TRUE(targets->at(0).is_protected);
}

}  // namespace
}  // namespace tidora
