/*
 * Checks the library scanners against a temporary home folder. The fixed-folder scanners are tried
 * one byte below and exactly at their thresholds. The user cache scan is checked for skip lists,
 * removal leftovers, running-application and running-program marks, both cache roots and the
 * twenty-item limit. The stale node_modules walk is checked for age and size limits, depth,
 * hidden, nested and linked folders, and canonical paths. File sizes come from the fixture
 * helpers, and node_modules ages are set in days.
 */
#include "engine/cache/library_scanners.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/cache_fixtures.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// 1048576 bytes; the sizes below are built from it so thresholds can be hit to the byte.
constexpr std::uint64_t kMiB = 1048576;

using testing::make_node_modules;
using testing::set_days_old;
using testing::allocated_file;

// Item ids in returned order, for comparing whole lists.
std::vector<std::string> ids(const std::vector<CacheItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id);
  return out;
}

TEST(FixedFolderScanners, ReportAFolderFromItsThresholdOn) {
  // With XDG_DATA_HOME unset, the Trash resolves to ~/.local/share/Trash, as the trash case
  // expects.
  testing::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  struct Case {
    const char* name;
    std::vector<CacheItem> (*scan)(const std::string&);
    // `threshold` is the scanner's inclusive limit; `folders` share it so the scanner must add
    // across them.
    std::vector<const char*> folders;  // the size is split between them
    std::uint64_t threshold;
    const char* id;
    const char* path;
    const char* key_suffix;
    bool default_select;
  };
  const Case cases[] = {
      {"logs", scan_app_logs, {"Library/Logs"}, 5242880, "system-app-logs", "~/Library/Logs", "appLogs", true},
      {"crash reports",
       scan_crash_reports,
       {"Library/Logs/DiagnosticReports", "Library/Application Support/CrashReporter"},
       1048576,
       "system-crash-reports",
       "~/Library/Logs/DiagnosticReports",
       "crashReports",
       true},
      // The Trash counts its items, not the records beside them.
      {"trash", scan_trash, {".local/share/Trash/files"}, 10485760, "system-trash", "~/.local/share/Trash", "trash",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    // An empty home has none of the folders, so each scanner gives nothing.
    EXPECT_TRUE(c.scan(home.str()).empty());  // no folder at all
    // For crash reports (1048576, two folders): part is 524288, the first folder gets 1048576 -
    // 524288 - 1 = 524287 and the second 524288, which totals one byte short. With one folder,
    // that folder gets threshold - 1.
    const std::uint64_t part = c.threshold / c.folders.size();
    for (std::size_t i = 0; i < c.folders.size(); ++i) {
      allocated_file(home / c.folders[i] / "a.log", i == 0 ? c.threshold - part * (c.folders.size() - 1) - 1 : part);
    }
    EXPECT_TRUE(c.scan(home.str()).empty()) << "one byte short";
    // One more byte brings the total to exactly the threshold, which must be reported.
    allocated_file(home / c.folders[0] / "b.log", 1);
    const auto items = c.scan(home.str());
    ASSERT_EQ(items.size(), 1u);
    const CacheItem& item = items[0];
    EXPECT_EQ(item.id, c.id);
    // The reported size must equal the bytes written, so the fixture's files are expected to
    // measure exactly their given size.
    EXPECT_EQ(item.size_bytes, c.threshold);
    EXPECT_EQ(item.path, c.path);
    EXPECT_EQ(item.label_key, std::string("cache.item.") + c.key_suffix);
    EXPECT_EQ(item.description_key, std::string("cache.desc.") + c.key_suffix);
    EXPECT_EQ(item.default_select, c.default_select);
    EXPECT_EQ(item.safety, CacheSafety::Safe);
    EXPECT_EQ(item.category, CacheCategory::System);
    EXPECT_EQ(item.clean_kind, CacheCleanKind::System);
    EXPECT_TRUE(item.label_params.empty());
  }
}

// process_rows returns `rows` at scan time, so a test sets rows before calling scan.
class UserCaches : public ::testing::Test {
 protected:
  UserCaches() {
    env.process_rows = [this] { return rows; };
  }
  fs::path caches() const { return home / "Library/Caches"; }
  std::vector<CacheItem> scan() { return scan_user_caches(home.str(), env); }
  std::map<std::string, CacheItem> scan_by_id() {
    std::map<std::string, CacheItem> by_id;
    for (const auto& item : scan()) by_id[item.id] = item;
    return by_id;
  }

  TempDir home;
  // XDG_CACHE_HOME unset makes the user cache root home/.cache, which the later tests fill.
  testing::ScopedEnv cache_env{"XDG_CACHE_HOME", std::nullopt};
  std::vector<ProcessInfo> rows;
  CacheScanEnv env;
};

TEST_F(UserCaches, ListsLargeEntriesExceptSkippedNames) {
  EXPECT_TRUE(scan().empty());  // no caches folder
  // Four names are skipped: Safari by prefix, "org.pipewire" containing "pip", "Homebrew", and
  // "com.apple.DeveloperTools.x" containing a listed part. Google, pnpm, ms-playwright and
  // com.example.x remain.
  for (const char* name : {"com.apple.Safari.SafeBrowsing", "org.pipewire", "Homebrew",
                           "com.apple.DeveloperTools.x", "Google", "pnpm", "ms-playwright", "com.example.x"}) {
    allocated_file(caches() / name / "data", 6 * kMiB);
  }
  allocated_file(caches() / "big-file.db", 7 * kMiB);                   // a plain file counts as well
  allocated_file(caches() / "just-short" / "data", 5 * kMiB - 1);
  allocated_file(caches() / "just-enough" / "data", 5 * kMiB);

  const auto items = scan();
  std::map<std::string, CacheItem> by_id;
  for (const auto& item : items) by_id[item.id] = item;
  // Those four plus big-file.db and just-enough make six; just-short misses 5 MiB by one byte.
  EXPECT_EQ(ids(items).size(), 6u);
  EXPECT_EQ(items.front().id, "app-cache-big-file.db");  // largest first
  EXPECT_EQ(items.back().id, "app-cache-just-enough");
  for (const char* skipped : {"com.apple.Safari.SafeBrowsing", "org.pipewire", "Homebrew", "just-short"}) {
    EXPECT_FALSE(by_id.contains(std::string("app-cache-") + skipped)) << skipped;
  }

  const CacheItem& google = by_id.at("app-cache-Google");
  EXPECT_EQ(google.label_key, "cache.item.appCache");
  EXPECT_EQ(google.label_params, (TextParams{{"app", "Google"}}));
  EXPECT_EQ(google.description_key, "cache.desc.appCache");
  EXPECT_EQ(google.path, (caches() / "Google").string());
  EXPECT_EQ(google.size_bytes, 6 * kMiB);
  EXPECT_TRUE(google.default_select);
  EXPECT_EQ(google.safety, CacheSafety::Safe);
  EXPECT_EQ(google.category, CacheCategory::System);
  EXPECT_EQ(google.clean_kind, CacheCleanKind::System);
  EXPECT_EQ(google.recover_hint, "应用下次打开会自动重建缓存");
  EXPECT_EQ(by_id.at("app-cache-pnpm").description_key, "cache.desc.devToolPnpm");
  EXPECT_EQ(by_id.at("app-cache-ms-playwright").description_key, "cache.desc.devToolPlaywright");
  // A last part of one character names nothing: the whole name stands.
  EXPECT_EQ(by_id.at("app-cache-com.example.x").label_params, (TextParams{{"app", "com.example.x"}}));
}

// A removal that was stopped midway leaves its folder under our private name: never a cache.
TEST_F(UserCaches, AStoppedRemovalIsNeverOffered) {
  const std::string data(6 * kMiB, 'x');
  // Two entries with the removal name, a folder and a file, are passed over.
  testing::write_file(caches() / ".tidora-removing-4242-0" / "data", data);
  testing::write_file(caches() / ".tidora-removing-4242-1", data);
  testing::write_file(caches() / ".tidora-removing-note" / "data", data);  // not our name
  EXPECT_EQ(ids(scan()), std::vector<std::string>{"app-cache-.tidora-removing-note"});
}

TEST_F(UserCaches, MarksCachesOfApplicationsThatRunFromABundle) {
  // Each cache folder is 6 MiB, so all three are reported; only the marks differ.
  for (const char* name : {"com.tinyspeck.slackmacgap", "com.apple.Music", "com.google.Chrome"}) {
    allocated_file(caches() / name / "data", 6 * kMiB);
  }
  // Slack runs from a bundle and its lower-cased name "slack" is inside the Slack folder's name.
  // The google rows make no application: one executable is outside a bundle and the other is
  // unknown. As a program name, "google" does not equal the whole folder name "com.google.chrome".
  rows = {
      {.pid = 10, .name = "Slack", .exe = "/Applications/Slack.app/Contents/MacOS/Slack"},
      {.pid = 11, .name = "Music", .exe = "/System/Applications/Music.app/Contents/MacOS/Music"},
      {.pid = 12, .name = "google", .exe = "/usr/bin/google"},  // not from a bundle
      {.pid = 13, .name = "google", .exe = std::nullopt},
  };
  std::map<std::string, CacheItem> by_id;
  for (const auto& item : scan()) by_id[item.id] = item;

  const CacheItem& slack = by_id.at("app-cache-com.tinyspeck.slackmacgap");
  EXPECT_EQ(slack.label_key, "cache.item.appCacheRunning");
  EXPECT_EQ(slack.label_params, (TextParams{{"app", "slackmacgap"}}));
  EXPECT_FALSE(slack.default_select);
  EXPECT_EQ(slack.safety, CacheSafety::Low);
  // The folder name keeps its case: "music" is not in "com.apple.Music".
  EXPECT_EQ(by_id.at("app-cache-com.apple.Music").label_key, "cache.item.appCache");
  EXPECT_EQ(by_id.at("app-cache-com.google.Chrome").label_key, "cache.item.appCache");
  EXPECT_TRUE(by_id.at("app-cache-com.google.Chrome").default_select);
}

TEST_F(UserCaches, TheUserCacheRootIsListedBesideLibraryCaches) {
  const fs::path root = home / ".cache";
  // yarn, pip, go-build and Homebrew match the skip lists, leaving chromium and thumbnails from
  // this root plus com.example.mac from Library/Caches.
  for (const char* name : {"yarn", "pip", "go-build", "Homebrew", "chromium", "thumbnails"}) {
    allocated_file(root / name / "data", 6 * kMiB);
  }
  allocated_file(caches() / "com.example.mac" / "data", 7 * kMiB);
  auto by_id = scan_by_id();
  // Other stages' folders are left to them; Yarn's is skipped by its Linux name too.
  EXPECT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id.at("app-cache-chromium").path, (root / "chromium").string());
  EXPECT_EQ(by_id.at("app-cache-thumbnails").size_bytes, 6 * kMiB);
  EXPECT_EQ(by_id.at("app-cache-com.example.mac").path, (caches() / "com.example.mac").string());

  // Without ~/Library/Caches the cache root alone is listed; the twenty largest of both count.
  fs::remove_all(caches());
  // Only chromium and thumbnails remain in .cache.
  EXPECT_EQ(scan().size(), 2u);
  // 15 folders of 8 MiB+i beat 15 of 7 MiB+i; with chromium and thumbnails there are 32 entries.
  // The top twenty are all mac0..mac14 and then xdg14 down to xdg10.
  for (int i = 0; i < 15; ++i) allocated_file(caches() / ("mac" + std::to_string(i)) / "data", 8 * kMiB + i);
  for (int i = 0; i < 15; ++i) allocated_file(root / ("xdg" + std::to_string(i)) / "data", 7 * kMiB + i);
  const auto items = scan();
  ASSERT_EQ(items.size(), 20u);
  EXPECT_EQ(items.front().id, "app-cache-mac14");
  EXPECT_EQ(items.back().id, "app-cache-xdg10");

  // A cache root that is ~/Library/Caches itself is listed once.
  testing::ScopedEnv same("XDG_CACHE_HOME", caches().string());
  EXPECT_EQ(user_cache_roots(home.str()), std::vector<std::string>{caches().string()});
  // With both roots the same folder, only the 15 mac entries are listed; .cache is no longer a
  // root.
  EXPECT_EQ(scan().size(), 15u);
}

TEST_F(UserCaches, CachesOfRunningProgramsAreMarkedLikeThoseOfRunningApplications) {
  const fs::path root = home / ".cache";
  for (const char* name : {"chromium", "JetBrains", "spotify", "mozilla", "thumbnails"}) {
    allocated_file(root / name / "data", 6 * kMiB);
  }
  const std::uint32_t me = ::geteuid();
  // Chromium matches by its lower-cased name, and JetBrains by the "jetbrains" folder of its
  // executable. Spotify's process belongs to another uid. firefox-esr adds "firefox-esr", "usr"
  // and "lib", none of which is "mozilla".
  rows = {
      {.pid = 10, .name = "Chromium", .exe = "/usr/lib/chromium/chromium", .uid = me},      // its name
      {.pid = 11, .name = "java", .exe = "/opt/jetbrains/idea/jbr/bin/java", .uid = me},    // a folder of its executable
      {.pid = 12, .name = "spotify", .exe = "/usr/bin/spotify", .uid = me + 1},             // another user's
      {.pid = 13, .name = "firefox-esr", .exe = "/usr/lib/firefox-esr/firefox-esr", .uid = me},
  };
  auto by_id = scan_by_id();
  for (const char* running : {"app-cache-chromium", "app-cache-JetBrains"}) {
    const CacheItem& item = by_id.at(running);
    EXPECT_EQ(item.label_key, "cache.item.appCacheRunning") << running;
    EXPECT_FALSE(item.default_select) << running;
    EXPECT_EQ(item.safety, CacheSafety::Low) << running;
  }
  for (const char* idle : {"app-cache-spotify", "app-cache-mozilla", "app-cache-thumbnails"}) {
    EXPECT_EQ(by_id.at(idle).label_key, "cache.item.appCache") << idle;
    EXPECT_TRUE(by_id.at(idle).default_select) << idle;
  }
}

TEST_F(UserCaches, KeepsOnlyTheTwentyLargest) {
  // Sizes 6 MiB+i make cache24 the largest; the twentieth is cache5, so cache0 to cache4 are cut.
  for (int i = 0; i < 25; ++i) allocated_file(caches() / ("cache" + std::to_string(i)) / "data", 6 * kMiB + i);
  const auto items = scan();
  ASSERT_EQ(items.size(), 20u);
  EXPECT_EQ(items.front().id, "app-cache-cache24");
  EXPECT_EQ(items.back().id, "app-cache-cache5");
}

class StaleNodeModules : public ::testing::Test {
 protected:
  // Scans with the real clock, so fixture ages in days are measured from now.
  std::vector<CacheItem> scan() { return scan_stale_node_modules(home.str()); }
  // Sets of paths make these checks independent of walk order.
  std::set<std::string> found_paths() {
    std::set<std::string> out;
    for (const auto& item : scan()) out.insert(*item.path);
    return out;
  }
  TempDir home;
};

TEST_F(StaleNodeModules, ReportsOldLargeFoldersWithTheirSnapshots) {
  // 181 days is past the 180-day cutoff and 179 is not; 20 MiB - 1 is below the size limit, and
  // exactly 20 MiB is reported.
  const auto first = make_node_modules(home / "Projects/app/node_modules", 30 * kMiB, 181);
  const auto second = make_node_modules(home / "Code/tool/node_modules", 30 * kMiB, 181);
  make_node_modules(home / "Projects/recent/node_modules", 30 * kMiB, 179);
  make_node_modules(home / "Projects/small/node_modules", 20 * kMiB - 1, 400);
  const auto exact = make_node_modules(home / "Documents/exact/node_modules", 20 * kMiB, 400);

  const auto items = scan();
  ASSERT_EQ(items.size(), 3u);
  // Found root by root in their fixed order: Projects, Code, ..., Documents.
  EXPECT_EQ(ids(items), (std::vector<std::string>{"stale-node-modules-0", "stale-node-modules-1",
                                                  "stale-node-modules-2"}));
  EXPECT_EQ(items[0].path, first.string());
  EXPECT_EQ(items[1].path, second.string());
  EXPECT_EQ(items[2].path, exact.string());
  const CacheItem& item = items[0];
  EXPECT_EQ(item.size_bytes, 30 * kMiB);
  EXPECT_EQ(item.category, CacheCategory::Npm);
  EXPECT_EQ(item.clean_kind, CacheCleanKind::StaleNodeModules);
  EXPECT_EQ(item.label_key, "cache.item.staleNodeModules");
  EXPECT_TRUE(item.label_params.empty());
  EXPECT_EQ(item.description_key, "cache.desc.staleNodeModules");
  EXPECT_EQ(item.description_params, (TextParams{{"path", first.string()}}));
  EXPECT_EQ(item.canonical_path_snapshot, first);
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(item.owner_uid_snapshot, st.st_uid);
  EXPECT_FALSE(item.default_select);
  EXPECT_EQ(item.safety, CacheSafety::Low);
  EXPECT_EQ(item.recover_hint, "删除后需要在对应项目里重新 npm install / pnpm install");
}

// Adding the nested file touches the folder's times, so its age is set back to 181 days before
// scanning.
TEST_F(StaleNodeModules, MeasuringDoesNotMakeAFolderLookUsed) {
  const auto folder = make_node_modules(home / "Projects/app/node_modules", 30 * kMiB, 181);
  allocated_file(folder / "nested/dir/file", 1);
  set_days_old(folder, 181);
  EXPECT_EQ(found_paths(), std::set<std::string>{folder.string()});
  // A second scan finds the folder again only if measuring left its access time before the cutoff.
  EXPECT_EQ(found_paths(), std::set<std::string>{folder.string()}) << "the first scan touched the folder";
}

TEST_F(StaleNodeModules, WalksFiveLevelsAndNeverIntoHiddenLinkedOrNestedFolders) {
  // Projects is depth 0 and d depth 4, so this node_modules is an entry of a listed folder; e at
  // depth 5 is never entered.
  const auto depth5 = make_node_modules(home / "Projects/a/b/c/d/node_modules", 30 * kMiB, 200);
  make_node_modules(home / "Projects/a/b/c/d/e/node_modules", 30 * kMiB, 200);  // depth 6
  make_node_modules(home / "Projects/.cache/node_modules", 30 * kMiB, 200);
  make_node_modules(home / "Projects/app/.hidden/node_modules", 30 * kMiB, 200);
  // A fresh node_modules hides a stale one inside it.
  make_node_modules(home / "Projects/outer/node_modules/pkg/node_modules", 30 * kMiB, 200);
  // Aging the outer folder to 1 day makes it fresh; since node_modules is never entered, the stale
  // one inside is not reached.
  set_days_old(home / "Projects/outer/node_modules", 1);
  // A link named node_modules, pointing at a stale folder elsewhere.
  const auto elsewhere = make_node_modules(home / "elsewhere/node_modules", 30 * kMiB, 200);
  fs::create_directories(home / "Projects/linked");
  fs::create_directory_symlink(elsewhere, home / "Projects/linked/node_modules");
  // A file named node_modules.
  allocated_file(home / "Projects/file/node_modules", 30 * kMiB);

  EXPECT_EQ(found_paths(), std::set<std::string>{depth5.string()});
}

TEST_F(StaleNodeModules, FollowsARootThatIsALinkAndReportsTheCanonicalPath) {
  const auto real = make_node_modules(home / "real-code/site/node_modules", 30 * kMiB, 200);
  // The Code root is a link to real-code; the walk follows it and reports the resolved path, not
  // home/Code/site/node_modules.
  fs::create_directory_symlink(home / "real-code", home / "Code");
  const auto items = scan();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, real.string());
  EXPECT_EQ(items[0].canonical_path_snapshot, real);
}

}  // namespace
}  // namespace tidora
