/*
 * Tests path measuring, bundle listing, single-bundle scanning, system identifier matching and the
 * cached listing. RowsTable supplies hand-written process rows and FakeMonotonic a hand-moved
 * clock, which makes cache freshness deterministic. FakeAppBundles counts icon conversions, and
 * the cache tests use that count as the number of bundles measured, since each scanned bundle with
 * a temporary folder converts one icon.
 */
#include "engine/apps/installed_apps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>


#include <atomic>
#include <filesystem>

#include "platform/process_table.h"
#include "support/fake_app_bundles.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::FakeAppBundles;
using testing::TempDir;
using testing::write_fake_info_plist;
using testing::write_file;

// A process table whose rows the test writes.
class RowsTable final : public ProcessTable {
 public:
  // processes() returns these rows as written; refreshes counts refresh calls.
  std::vector<ProcessInfo> rows;
  int refreshes = 0;
  void refresh() override { ++refreshes; }
  const std::vector<ProcessInfo>& processes() const override { return rows; }
};

// A monotonic clock the test moves by hand.
struct FakeMonotonic {
  // The counter is shared so clocks already handed to a cache see later advances. It starts at
  // 1,000 s of nanoseconds, so stepping back a second stays positive.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
  MonotonicClock clock() const {
    // The lambda captures the shared pointer by value and keeps the counter alive after the
    // FakeMonotonic copy is gone.
    return [ns = ns] { return std::chrono::nanoseconds(ns->load()); };
  }
  // A negative duration moves the clock backwards.
  void advance(std::chrono::nanoseconds by) { *ns += by.count(); }
};

std::vector<std::string> names_of(const std::vector<InstalledApp>& apps) {
  std::vector<std::string> names;
  for (const auto& app : apps) names.push_back(app.name);
  return names;
}

// tree holds a.bin (100) and sub/deeper/b.bin (23), totalling 123. The 5000-byte file is reachable
// only through links and counts only when the link itself is the measured path.
TEST(PathSize, MeasuresRegularFilesWithoutFollowingLinksBelowThePath) {
  TempDir tmp;
  write_file(tmp / "tree/a.bin", std::string(100, 'a'));
  write_file(tmp / "tree/sub/deeper/b.bin", std::string(23, 'b'));
  write_file(tmp / "outside/big.bin", std::string(5000, 'x'));
  fs::create_symlink(tmp / "outside", tmp / "tree/link-to-folder");
  fs::create_symlink(tmp / "outside/big.bin", tmp / "tree/link-to-file");
  fs::create_symlink(tmp / "tree", tmp / "tree-link");

  struct Case {
    fs::path path;
    std::uint64_t size;
  };
  const Case cases[] = {
      {tmp / "tree", 123},                   // links below the path add nothing
      {tmp / "tree-link", 123},              // a link given as the path is followed
      {tmp / "tree/sub", 23},
      {tmp / "tree/a.bin", 100},             // a regular file is its own size
      {tmp / "missing", 0},
      {tmp / "tree/link-to-file", 5000},     // followed when it is the path itself
  };
  for (const auto& c : cases) EXPECT_EQ(path_size_bytes(c.path.string()), c.size) << c.path;
}

// second comes first with Bar.app, and missing adds nothing. first yields Foo.app and the plain
// file Plain.app, while Shouty.APP (case), Utilities/Nested.app (not top level), ".app" and
// notes.txt are dropped. Within one folder the order is unspecified, hence the unordered match.
TEST(AppBundleListing, TakesTopLevelDotAppEntriesOfEachFolderInFolderOrder) {
  TempDir tmp;
  fs::create_directories(tmp / "first/Foo.app/Contents");
  write_file(tmp / "first/Plain.app", "not a folder");
  fs::create_directories(tmp / "first/Shouty.APP");
  fs::create_directories(tmp / "first/Utilities/Nested.app");
  fs::create_directories(tmp / "first/.app");
  write_file(tmp / "first/notes.txt", "");
  fs::create_directories(tmp / "second/Bar.app");

  const std::vector<std::string> folders{(tmp / "second").string(), (tmp / "missing").string(),
                                         (tmp / "first").string()};
  const auto bundles = list_app_bundles(folders);
  ASSERT_EQ(bundles.size(), 3u);
  EXPECT_EQ(bundles[0], (tmp / "second/Bar.app").string());
  EXPECT_THAT(std::vector<std::string>(bundles.begin() + 1, bundles.end()),
              ::testing::UnorderedElementsAre((tmp / "first/Foo.app").string(), (tmp / "first/Plain.app").string()));
}

// The fake reader renders an icon as "icon:" plus the bundle path, which lets the test see which
// bundle was converted.
TEST(InstalledAppScan, ReadsNameIdentifierIconSizeAndFallsBackToTheStem) {
  TempDir tmp;
  FakeAppBundles fake;
  write_fake_info_plist(tmp / "Safari.app", "Safari Browser", "com.apple.Safari");
  write_file(tmp / "Safari.app/Contents/MacOS/Safari", std::string(40, 's'));
  write_fake_info_plist(tmp / "Nameless.app", std::nullopt, "com.example.nameless");
  fs::create_directories(tmp / "Bare.app/Contents/MacOS");
  write_file(tmp / "Bare.app/Contents/MacOS/Bare", std::string(7, 'b'));

  const auto safari = scan_installed_app((tmp / "Safari.app").string(), tmp.str(), fake.reader());
  EXPECT_EQ(safari.name, "Safari Browser");
  EXPECT_EQ(safari.bundle_id, "com.apple.Safari");
  EXPECT_TRUE(safari.is_system);
  EXPECT_EQ(safari.icon_base64, "icon:" + (tmp / "Safari.app").string());
  // The bundle's bytes are the 40-byte executable plus the written Info.plist.
  EXPECT_EQ(safari.bundle_size_bytes, 40u + fs::file_size(tmp / "Safari.app/Contents/Info.plist"));
  EXPECT_FALSE(safari.is_running);
  EXPECT_EQ(safari.selection_key, "");

  const auto nameless = scan_installed_app((tmp / "Nameless.app").string(), tmp.str(), fake.reader());
  // Nameless has an identifier but no name, so the stem is used.
  EXPECT_EQ(nameless.name, "Nameless");
  EXPECT_FALSE(nameless.is_system);

  const auto bare = scan_installed_app((tmp / "Bare.app").string(), tmp.str(), fake.reader());
  EXPECT_EQ(bare.name, "Bare");
  EXPECT_EQ(bare.bundle_id, "");
  // Bare has no Info.plist, so there is no identifier and no icon even with a temporary folder.
  EXPECT_EQ(bare.icon_base64, std::nullopt);
  EXPECT_EQ(bare.bundle_size_bytes, 7u);
  EXPECT_FALSE(bare.is_system);

  // A plain file named like a bundle is measured as that file.
  write_file(tmp / "Plain.app", std::string(321, 'p'));
  const auto plain = scan_installed_app((tmp / "Plain.app").string(), tmp.str(), fake.reader());
  EXPECT_EQ(plain.name, "Plain");
  EXPECT_EQ(plain.bundle_size_bytes, 321u);

  // Without a temporary folder nothing is converted.
  const int before = *fake.icon_calls;
  // Passing no temporary folder must skip the reader altogether, which the unchanged call count
  // shows.
  EXPECT_EQ(scan_installed_app((tmp / "Safari.app").string(), std::nullopt, fake.reader()).icon_base64, std::nullopt);
  EXPECT_EQ(*fake.icon_calls, before);
}

TEST(SystemAppIds, ComparedExactly) {
  EXPECT_TRUE(is_system_app_bundle_id("com.apple.finder"));
  EXPECT_TRUE(is_system_app_bundle_id("com.apple.SystemPreferences"));
  EXPECT_TRUE(is_system_app_bundle_id("com.apple.systempreferences"));
  // Case and trailing spaces matter: "com.apple.Finder" and "com.apple.finder " miss.
  EXPECT_FALSE(is_system_app_bundle_id("com.apple.Finder"));
  EXPECT_FALSE(is_system_app_bundle_id("com.apple.finder "));
  EXPECT_FALSE(is_system_app_bundle_id(""));
}

class InstalledAppsListing : public ::testing::Test {
 protected:
  // Big carries 4096 more bytes, so it sorts ahead of Small. Each full scan of this folder costs
  // two icon calls.
  void SetUp() override {
    write_fake_info_plist(tmp / "apps/Small.app", "Small", "com.example.small");
    write_fake_info_plist(tmp / "apps/Big.app", "Big", "com.example.big");
    write_file(tmp / "apps/Big.app/Contents/Resources/data", std::string(4096, 'x'));
    setup.folders = {(tmp / "apps").string()};
    setup.temp_dir = tmp.str();
    setup.bundles = fake.reader();
    setup.cache = &cache;
  }

  TempDir tmp;
  FakeAppBundles fake;
  FakeMonotonic clock;
  InstalledAppsCache cache{clock.clock()};
  InstalledAppsSetup setup;
  RowsTable table;
};

// At 599.999 s the age truncates to 599, a hit, so Huge stays hidden and no icons are converted.
// One more millisecond makes 600, and the rescan of three bundles lifts the count from 2 to 5.
TEST_F(InstalledAppsListing, ReusesMeasurementsFor599WholeSecondsAndMeasuresAgainAt600) {
  EXPECT_EQ(names_of(list_installed_apps(table, setup)), (std::vector<std::string>{"Big", "Small"}));
  EXPECT_EQ(*fake.icon_calls, 2);

  // A bundle installed meanwhile stays unseen while the cache is fresh.
  write_fake_info_plist(tmp / "apps/Huge.app", "Huge", "com.example.huge");
  write_file(tmp / "apps/Huge.app/Contents/Resources/data", std::string(9000, 'h'));
  clock.advance(std::chrono::seconds(599) + std::chrono::milliseconds(999));
  EXPECT_EQ(names_of(list_installed_apps(table, setup)), (std::vector<std::string>{"Big", "Small"}));
  EXPECT_EQ(*fake.icon_calls, 2);

  clock.advance(std::chrono::milliseconds(1));  // 600 s after the fill
  EXPECT_EQ(names_of(list_installed_apps(table, setup)), (std::vector<std::string>{"Huge", "Big", "Small"}));
  EXPECT_EQ(*fake.icon_calls, 5);
}

// Ten seconds is well within freshness, so the list comes from the cache minus Big.
TEST_F(InstalledAppsListing, AnUninstalledApplicationLeavesTheCacheAtOnceAndTheRestStays) {
  EXPECT_EQ(names_of(list_installed_apps(table, setup)), (std::vector<std::string>{"Big", "Small"}));
  cache.forget({(tmp / "apps/Big.app").string()});
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(names_of(list_installed_apps(table, setup)), (std::vector<std::string>{"Small"}));
  EXPECT_EQ(*fake.icon_calls, 2);  // Small was not measured again
}

// A clock one second behind the fill is a miss, and that scan refills with the new time, so the
// third call hits at 4. A poisoned cache misses without storing, so the last two calls each
// measure both bundles: 4 + 2 + 2 = 8.
TEST_F(InstalledAppsListing, AClockThatRanBackwardsOrAPoisonedLockIsAMiss) {
  list_installed_apps(table, setup);
  clock.advance(-std::chrono::seconds(1));
  list_installed_apps(table, setup);
  EXPECT_EQ(*fake.icon_calls, 4);
  list_installed_apps(table, setup);  // refilled by the previous call
  EXPECT_EQ(*fake.icon_calls, 4);

  cache.poison();
  EXPECT_EQ(names_of(list_installed_apps(table, setup)), (std::vector<std::string>{"Big", "Small"}));
  list_installed_apps(table, setup);
  EXPECT_EQ(*fake.icon_calls, 8);
}

// HOME points at an empty folder, so only "/Applications" is listed. The real system folder is
// scanned, and its icon count becomes first.
TEST_F(InstalledAppsListing, AnAppearingHomeApplicationsFolderChangesTheKey) {
  fs::create_directories(tmp / "home");
  testing::ScopedEnv home("HOME", (tmp / "home").string());
  setup.folders = installed_app_folders();
  EXPECT_EQ(setup.folders, std::vector<std::string>{"/Applications"});
  list_installed_apps(table, setup);
  const int first = *fake.icon_calls;

  write_fake_info_plist(tmp / "home/Applications/Mine.app", "Mine", "com.example.mine");
  setup.folders = installed_app_folders();
  EXPECT_EQ(setup.folders, (std::vector<std::string>{"/Applications", (tmp / "home/Applications").string()}));
  const auto apps = list_installed_apps(table, setup);
  // The new key rescans "/Applications" (first calls again) plus Mine (one call).
  EXPECT_EQ(*fake.icon_calls, first * 2 + 1);  // everything measured again
  EXPECT_THAT(names_of(apps), ::testing::Contains("Mine"));
}

// Same.app sits in b and a with identifiers ending ".b" and ".a". Idless in a is padded to the
// same byte count, so all three tie on size and order by path even though b is listed first.
TEST_F(InstalledAppsListing, EqualSizesOrderByPathAndRunningIsFreshOnEveryCall) {
  TempDir other;
  for (const auto* folder : {"b", "a"}) {
    write_fake_info_plist(other / folder / "Same.app", "Same", std::string("com.example.same.") + folder);
  }
  // No identifier, padded to the size of Same.app.
  const auto same_size = fs::file_size(other / "a/Same.app/Contents/Info.plist");
  std::string idless = "name=Idless\n";
  // Newlines pad the Idless plist to exactly the Same plist's size.
  idless.resize(same_size, '\n');
  write_file(other / "a/Idless.app/Contents/Info.plist", idless);
  setup.folders = {(other / "b").string(), (other / "a").string()};

  // pid 10 runs inside b/Same.app. pid 11 runs inside Idless, which has no identifier, and pid 12
  // has no executable and is skipped.
  table.rows = {
      ProcessInfo{.pid = 10, .exe = (other / "b/Same.app/Contents/MacOS/Same").string()},
      ProcessInfo{.pid = 11, .exe = (other / "a/Idless.app/Contents/MacOS/Idless").string()},
      ProcessInfo{.pid = 12, .exe = std::nullopt},
  };
  auto apps = list_installed_apps(table, setup);
  ASSERT_EQ(apps.size(), 3u);
  const auto size = apps[0].bundle_size_bytes;
  ASSERT_EQ(apps[1].bundle_size_bytes, size);
  EXPECT_EQ(apps[0].bundle_path, (other / "a/Idless.app").string());
  EXPECT_EQ(apps[1].bundle_path, (other / "a/Same.app").string());
  EXPECT_EQ(apps[2].bundle_path, (other / "b/Same.app").string());
  EXPECT_FALSE(apps[0].is_running);  // no identifier, never running
  EXPECT_FALSE(apps[1].is_running);
  // Only b/Same.app's identifier is in the running set; a/Same.app's differs by its suffix.
  EXPECT_TRUE(apps[2].is_running);

  // With no rows the cached list is reused, but b/Same.app is no longer running.
  table.rows.clear();
  apps = list_installed_apps(table, setup);  // from the cache, but running is recomputed
  EXPECT_FALSE(apps[2].is_running);
}

}  // namespace
}  // namespace tidora
