/*
 * Exercises the cache scanners against a temporary home, with HOME and PATH pointing into it and
 * the XDG variables unset. The fixture installs stub tools and feeds a process list the test
 * controls as the busy reading. It also places Homebrew's shared cache under the temp home. Cases
 * cover each scanner's item shape, install probes, Homebrew's summed size, XDG placement and the
 * Xcode archive threshold. Real spawned processes are also checked, seen through
 * read_tool_processes.
 */
#include "engine/cache/cache_scanners.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/cache_fixtures.h"
#include "support/reaped_child.h"
#include "support/spawned_child.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A shell header with owner rwx is enough for is_executable_file to accept the stub as the tool on
// PATH.
void tool(const fs::path& path) {
  testing::write_file(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
}

class CacheScanners : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the probed tools get stubs; cocoapods, cargo and pip are scanned without a probe.
    for (const char* name : {"npm", "pnpm", "yarn", "brew", "go"}) tool(home / "bin" / name);
    // The reader returns whatever `processes` holds at scan time, so a test changes the busy state
    // by assigning it between scans.
    env.processes = [this] { return processes; };
    env.homebrew_shared_cache = (home / "opt/homebrew-cache").string();
  }

  TempDir home;
  ScopedEnv env_home{"HOME", home.str()};
  ScopedEnv env_path{"PATH", (home / "bin").string()};
  // With the XDG variables unset, the XDG-based defaults (".cache/yarn",
  // ".local/share/pnpm/store") land under the temp home.
  ScopedEnv env_cache{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv env_data{"XDG_DATA_HOME", std::nullopt};
  std::vector<ToolProcess> processes;
  CacheScanEnv env;
};

struct ScannerCase {
  const char* name;
  std::function<std::vector<CacheItem>(const std::string&, const CacheScanEnv&)> scan;
  const char* folder;  // relative to home
  const char* id;
  // An empty string here means the test expects the absolute folder under home.
  const char* stored_path;  // "" when the absolute folder is stored
  CacheCategory category;
  // Several cases pick a name other than the slice's first (npx, rustup, pip3, gopls), so the
  // whole slice is exercised.
  const char* busy_process;
};

std::vector<ScannerCase> scanner_cases() {
  return {
      {"npm", scan_npm_cache, ".npm", "npm-cache", "", CacheCategory::Npm, "npx"},
      {"pnpm", scan_pnpm_store, ".local/share/pnpm/store", "pnpm-store", "", CacheCategory::Pnpm, "pnpm"},
      {"yarn", scan_yarn_cache, ".cache/yarn", "yarn-cache", "", CacheCategory::Yarn, "yarn"},
      {"homebrew", [](const std::string&, const CacheScanEnv& e) { return scan_homebrew_cache(e); },
       ".cache/Homebrew", "homebrew-cleanup", "~/.cache/Homebrew", CacheCategory::Homebrew, "brew"},
      {"cocoapods", scan_cocoapods_cache, "Library/Caches/CocoaPods", "cocoapods-cache", "",
       CacheCategory::Cocoapods, "pod"},
      {"cargo", scan_cargo_cache, ".cargo/registry/cache", "cargo-registry-cache",
       "~/.cargo/registry/cache", CacheCategory::Cargo, "rustup"},
      {"pip", scan_pip_cache, ".cache/pip", "pip-cache", "", CacheCategory::Pip, "pip3"},
      {"go", scan_go_build_cache, ".cache/go-build", "go-build-cache", "~/.cache/go-build", CacheCategory::Go,
       "gopls"},
  };
}

TEST_F(CacheScanners, FindEachToolsCacheUnlessTheToolIsBusy) {
  for (const auto& c : scanner_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.scan(home.str(), env).empty());  // nothing there yet
    testing::allocated_file(home / c.folder / "sub/blob", 4096);
    // A symlink inside the cache must not add its target's size; the expected size stays 4096.
    fs::create_symlink(home / "bin/npm", home / c.folder / "link");  // adds nothing
    processes.clear();
    auto items = c.scan(home.str(), env);
    ASSERT_EQ(items.size(), 1u);
    const CacheItem& item = items[0];
    EXPECT_EQ(item.id, c.id);
    EXPECT_EQ(item.size_bytes, 4096u);
    EXPECT_EQ(item.path, *c.stored_path ? std::string(c.stored_path) : (home / c.folder).string());
    EXPECT_EQ(item.category, c.category);
    // The test compares clean_kind as an int to the category, which pins the cast in make_item.
    EXPECT_EQ(static_cast<int>(item.clean_kind), static_cast<int>(c.category));
    EXPECT_EQ(item.label_key.substr(0, 11), "cache.item.");
    EXPECT_EQ(item.description_key, "cache.desc." + item.label_key.substr(11));
    EXPECT_TRUE(item.default_select);
    EXPECT_EQ(item.safety, CacheSafety::Safe);
    EXPECT_FALSE(item.recover_hint.empty());

    // "bash" comes first to show that only the tool's own process makes the cache busy.
    processes = {{"bash", {}}, {c.busy_process, {c.busy_process}}};
    EXPECT_TRUE(c.scan(home.str(), env).empty());
  }
}

TEST_F(CacheScanners, ProbedToolsMustBeInstalled) {
  testing::allocated_file(home / ".npm/x", 10);
  testing::allocated_file(home / ".cache/Homebrew/x", 10);
  testing::allocated_file(home / "Library/Caches/CocoaPods/x", 10);
  fs::remove(home / "bin/npm");
  fs::remove(home / "bin/brew");
  EXPECT_TRUE(scan_npm_cache(home.str(), env).empty());
  EXPECT_TRUE(scan_homebrew_cache(env).empty());
  // CocoaPods has no probe, so its cache is still found with no pod installed.
  EXPECT_EQ(scan_cocoapods_cache(home.str(), env).size(), 1u);  // no probe
  // brew found only in a fallback folder passes.
  tool(home / "fallback/brew");
  // Once the fallback folder holds brew, the missing PATH entry no longer hides the Homebrew
  // cache.
  env.fallback_dirs = {(home / "fallback").string()};
  EXPECT_EQ(scan_homebrew_cache(env).size(), 1u);
}

TEST_F(CacheScanners, HomebrewSumsTheSharedCacheButStoresTheUserPath) {
  // No per-user Homebrew folder exists yet, so the 300 bytes come from the shared cache alone.
  testing::allocated_file(home / "opt/homebrew-cache/bottle", 300);
  auto items = scan_homebrew_cache(env);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].size_bytes, 300u);
  testing::allocated_file(home / ".cache/Homebrew/x", 5);
  EXPECT_EQ(scan_homebrew_cache(env).at(0).size_bytes, 305u);
  // The stored path is the tilde form of the per-user folder, never the shared one.
  EXPECT_EQ(scan_homebrew_cache(env).at(0).path, "~/.cache/Homebrew");
}

// The tools' folders follow the XDG folders; the macOS places of the same caches are not looked at.
TEST_F(CacheScanners, ToolCachesFollowTheXdgFolders) {
  TempDir xdg;
  ScopedEnv cache("XDG_CACHE_HOME", (xdg / "cache").string());
  ScopedEnv data("XDG_DATA_HOME", (xdg / "data").string());
  // Each macOS place, and the home's own .cache/yarn, gets 1000 bytes. Any scanner reading the
  // wrong place would then return an item.
  for (const char* elsewhere : {"Library/Caches/Yarn", "Library/pnpm/store", "Library/Caches/pip",
                                "Library/Caches/go-build", "Library/Caches/Homebrew", ".cache/yarn"}) {
    testing::allocated_file(home / elsewhere / "blob", 1000);
  }
  EXPECT_TRUE(scan_yarn_cache(home.str(), env).empty());
  EXPECT_TRUE(scan_pnpm_store(home.str(), env).empty());
  EXPECT_TRUE(scan_pip_cache(home.str(), env).empty());
  EXPECT_TRUE(scan_go_build_cache(home.str(), env).empty());
  EXPECT_TRUE(scan_homebrew_cache(env).empty());

  for (const char* folder : {"cache/yarn", "data/pnpm/store", "cache/pip", "cache/go-build", "cache/Homebrew"}) {
    testing::allocated_file(xdg / folder / "blob", 10);
  }
  EXPECT_EQ(scan_yarn_cache(home.str(), env).at(0).path, (xdg / "cache/yarn").string());
  EXPECT_EQ(scan_pnpm_store(home.str(), env).at(0).path, (xdg / "data/pnpm/store").string());
  EXPECT_EQ(scan_pip_cache(home.str(), env).at(0).path, (xdg / "cache/pip").string());
  // Outside the home folder the stored path is absolute.
  EXPECT_EQ(scan_go_build_cache(home.str(), env).at(0).path, (xdg / "cache/go-build").string());
  // Homebrew's per-user cache also moves to XDG_CACHE_HOME and is stored with its absolute path.
  EXPECT_EQ(scan_homebrew_cache(env).at(0).path, (xdg / "cache/Homebrew").string());
  EXPECT_EQ(scan_go_build_cache(home.str(), env).at(0).size_bytes, 10u);
}

TEST_F(CacheScanners, XcodeArchivesNeedMoreThanOneGibibyte) {
  testing::allocated_file(home / "Library/Developer/Xcode/DerivedData/a", 1);
  testing::allocated_file(home / "Library/Developer/CoreSimulator/Caches/b", 2);
  testing::allocated_file(home / "Library/Developer/Xcode/iOS DeviceSupport/c", 3);
  // Exactly 1 GiB does not pass the strict threshold, so only three items come back.
  testing::allocated_file(home / "Library/Developer/Xcode/Archives/x.xcarchive/blob", 1073741824);
  auto items = scan_xcode_caches(home.str(), env);
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"xcode-derived-data", "xcode-simulator-caches",
                                           "xcode-ios-devicesupport"}));
  EXPECT_FALSE(items[2].default_select);
  EXPECT_EQ(items[2].safety, CacheSafety::Low);

  // The same file is written again at one byte over 1 GiB.
  testing::allocated_file(home / "Library/Developer/Xcode/Archives/x.xcarchive/blob", 1073741825);
  items = scan_xcode_caches(home.str(), env);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[3].id, "xcode-archives");
  EXPECT_EQ(items[3].size_bytes, 1073741825u);
  EXPECT_EQ(items[3].safety, CacheSafety::Medium);
  EXPECT_EQ(items[3].path, (home / "Library/Developer/Xcode/Archives").string());

  // A node process whose argument ends in "/xcrun" counts as running xcrun.
  processes = {{"node", {"node", "/usr/bin/xcrun"}}};
  EXPECT_TRUE(scan_xcode_caches(home.str(), env).empty());
  // Names are compared lower-cased, so "XCODE" matches "Xcode".
  processes = {{"XCODE", {}}};
  EXPECT_TRUE(scan_xcode_caches(home.str(), env).empty());
}

TEST_F(CacheScanners, ARealRunningToolIsSeenInTheProcessTable) {
  testing::allocated_file(home / ".npm/_cacache/x", 100);
  // The real table, narrowed to programs started from this test's home: a page build or any
  // other npm on the machine must not decide the outcome.
  env.processes = [this] {
    auto all = read_tool_processes();
    // Only processes whose first argument starts with the temp home count. Other npm processes on
    // the machine then cannot make the cache busy.
    std::erase_if(all, [this](const ToolProcess& p) { return p.args.empty() || !p.args[0].starts_with(home.str()); });
    return all;
  };
  EXPECT_EQ(scan_npm_cache(home.str(), env).size(), 1u);
  // A copy of sleep named npx runs under that name, which the npm slice matches.
  fs::copy_file("/bin/sleep", home / "npx");
  testing::SpawnedChild child({(home / "npx").string(), "30"});
  ASSERT_TRUE(testing::wait_for_program(child.pid(), home / "npx"));
  // On a loaded machine one reading has been seen to miss the new child; a later one finds it.
  EXPECT_TRUE(testing::wait_until([&] { return scan_npm_cache(home.str(), env).empty(); }));
  child.kill_and_reap();
  // Once the child is gone, the next reading shows the cache as idle again.
  EXPECT_EQ(scan_npm_cache(home.str(), env).size(), 1u);
}

TEST_F(CacheScanners, OnlyTheUsersAndRootsProcessesMakeAToolBusyAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  testing::allocated_file(home / ".cache/go-build/00/blob", 100);
  // The fake lies where the other user may run it; only this test's programs are looked at.
  const fs::path fake = home / "fake/go";
  fs::create_directories(fake.parent_path());
  fs::copy_file("/bin/sleep", fake);
  for (const fs::path& dir : {home.path(), fake.parent_path()}) {
    // User 65534 needs search permission on both folders to start the program inside them.
    fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
  }
  env.processes = [&] {
    auto all = read_tool_processes();
    // Only processes started from this exact path are looked at.
    std::erase_if(all, [&](const ToolProcess& p) { return p.args.empty() || p.args[0] != fake.string(); });
    return all;
  };
  {
    // setpriv starts the copy as uid and gid 65534. That process belongs to neither the scanning
    // user nor the home's owner, so it must not make the cache busy.
    testing::SpawnedChild other({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                 fake.string(), "30"});
    ASSERT_TRUE(testing::wait_for_program(other.pid(), fake));
    EXPECT_EQ(scan_go_build_cache(home.str(), env).size(), 1u) << "another user's go hid the cache";
  }
  // The same program run as this test's own user does make the cache busy.
  testing::SpawnedChild own({fake.string(), "30"});
  ASSERT_TRUE(testing::wait_for_program(own.pid(), fake));
  EXPECT_TRUE(scan_go_build_cache(home.str(), env).empty());
}

TEST(JoinHome, AvoidsDoubleSlashes) {
  // A root home already ends in '/', so no second slash is added.
  EXPECT_EQ(join_home("/", ".npm"), "/.npm");
  EXPECT_EQ(join_home("/home/u", ".npm"), "/home/u/.npm");
  EXPECT_EQ(join_home("/home/u/", ".npm"), "/home/u/.npm");
}

}  // namespace
}  // namespace tidora
