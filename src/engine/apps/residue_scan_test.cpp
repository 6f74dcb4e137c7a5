/*
 * Tests the residue scan against a temporary home set as HOME: extra-rule pattern matching, prefix
 * canonicalisation, the scope check, Library matching by id and name, extra tool data, batch order
 * and progress reports, and the XDG search for desktop programs. The ResidueHome fixture creates
 * the nine Library folders so a listing exists, and keeps a second temporary folder outside the
 * home as a target for links that must be refused. Expected paths are canonicalised with
 * std::filesystem so they compare equal to the resolved paths the scan records.
 */
#include "engine/apps/residue_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/recording_progress_sink.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSink;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A home with the nine Library folders, set as HOME for the test.
class ResidueHome : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so home_ exists before home_env_ reads its path.
  ResidueHome() : home_env_("HOME", home_.str()) {
    for (auto folder : residue_library_folders) fs::create_directories(library(std::string(folder)));
  }
  fs::path library(const std::string& rel) const { return home_ / "Library" / rel; }
  // std::filesystem::canonical throws for a missing path, so it is called only on paths the test
  // created; it also resolves any link in the temporary folder's own path.
  std::string canon(const fs::path& p) const { return fs::canonical(p).string(); }

  TempDir home_;
  TempDir outside_;
  ScopedEnv home_env_;
};

// Builds a bundle entry whose path does not exist on disk; only its name and id steer matching,
// and source is left at its default for the Library branch.
ResidueAppInput app(std::string key, std::string name, std::string bundle_id) {
  return {std::move(key), InstalledAppEntry{"/Applications/" + name + ".app", name, std::move(bundle_id), 0, false}};
}

std::vector<std::string> paths_of(const AppResidue& residue) {
  std::vector<std::string> out;
  for (const auto& item : residue.items) out.push_back(item.path);
  return out;
}

// Null when no item has exactly that path, so callers check before dereferencing where absence is
// possible.
const ResidueItem* find_item(const AppResidue& residue, const std::string& path) {
  for (const auto& item : residue.items) {
    if (item.path == path) return &item;
  }
  return nullptr;
}

// Lists the Library anew on every call, sends no progress and passes no other listed applications.
AppResidue scan_one(const ResidueAppInput& input, const std::string& home) {
  return scan_app_residues(input, list_residue_library(home), home, nullptr);
}

// "com.jetbrains" lacks the trailing dot the wildcard keeps, and "com.jetbrainsX.idea" differs at
// that dot; exact patterns are case-sensitive and reject longer ids.
TEST(ResidueRules, ExtraDataPatterns) {
  struct Case {
    std::string_view pattern;
    std::string_view bundle_id;
    bool matches;
  } cases[] = {
      {"com.jetbrains.*", "com.jetbrains.idea", true},
      {"com.jetbrains.*", "com.jetbrains", false},
      {"com.jetbrains.*", "com.jetbrainsX.idea", false},
      {"com.jetbrains.*", "", false},
      {"com.docker.docker", "com.docker.docker", true},
      {"com.docker.docker", "com.docker.Docker", false},
      {"com.docker.docker", "com.docker.docker.helper", false},
      {"com.microsoft.VSCode", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extra_rule_matches(c.pattern, c.bundle_id), c.matches) << c.pattern << " vs " << c.bundle_id;
  }
}

TEST_F(ResidueHome, CanonicalPrefixResolvesTheExistingPartOnly) {
  fs::create_directories(outside_ / "real");
  fs::create_directory_symlink(outside_ / "real", home_ / "link");
  const std::string real = canon(outside_ / "real");

  // link/a and link/a/b do not exist, so both names are appended below the link's resolved target.
  EXPECT_EQ(canonicalize_existing_prefix((home_ / "link/a/b").string()), real + "/a/b");
  EXPECT_EQ(canonicalize_existing_prefix((home_ / "link").string()), real);
  EXPECT_EQ(canonicalize_existing_prefix(""), std::nullopt);
  // A missing last component that is not a name cannot be placed anywhere.
  EXPECT_EQ(canonicalize_existing_prefix((home_ / "missing/..").string()), std::nullopt);
  // A relative name has no parent to climb to, so nothing resolves.
  EXPECT_EQ(canonicalize_existing_prefix("missing-relative"), std::nullopt);
}

TEST_F(ResidueHome, ScopeAcceptsOnlyPathsBelowItsRoots) {
  fs::create_directories(home_ / ".docker");
  fs::create_directories(outside_ / "elsewhere");
  // A link inside Caches pointing outside the home, for the escape cases below.
  fs::create_directory_symlink(outside_ / "elsewhere", library("Caches/escape"));
  // The home comes from HOME, which the fixture set.
  const ResidueScope scope = build_residue_scope("com.docker.docker");
  // The nine Library folders, then the XDG places (config, cache, data, state, ~/.var/app).
  ASSERT_EQ(scope.library_roots.size(), 9u + 5u);
  // Missing extra roots still count, placed under their nearest existing folder.
  EXPECT_EQ(scope.extra_roots.size(), 3u);

  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {library("Caches/com.docker.docker").string(), true},
      {library("Caches/not-yet/deeper").string(), true},
      {library("Caches").string(), false},                         // a Library folder itself
      {(home_ / "Library").string(), false},
      {(home_ / ".docker").string(), true},                          // the extra root itself
      {(home_ / ".docker/config.json").string(), true},
      {library("Caches/../Caches/x").string(), false},               // ".." anywhere
      {"Library/Caches/x", false},                                   // relative
      {"", false},
      {library("Caches/escape").string(), false},                    // resolves outside
      {library("Caches/escape/inner").string(), false},
      {(home_ / "Documents").string(), false},
      {library("CachesX/y").string(), false},                        // prefix by text only
  };
  // A refusal carries the error code, and both the message and the "path" parameter use the path
  // exactly as given.
  for (const auto& c : cases) {
    const auto checked = check_residue_in_scope(c.path, scope);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.path;
    if (!checked) {
      EXPECT_EQ(checked.error().code, codes::kResiduePathOutOfScope);
      EXPECT_EQ(checked.error().message, "残留路径 " + c.path + " 不在允许的清理范围内，已拒绝");
      EXPECT_EQ(checked.error().param("path"), c.path);
    }
  }
  // Another id gets no Docker extra roots, and ~/.docker lies outside every Library root.
  EXPECT_FALSE(check_residue_in_scope((home_ / ".docker").string(), build_residue_scope("com.other")));
  EXPECT_TRUE(build_residue_scope("com.docker.docker", std::nullopt).library_roots.empty());
}

TEST_F(ResidueHome, MatchesByIdentifierAndByLowerCasedName) {
  // Matches by id, five bytes.
  write_file(library("Preferences/com.apple.Notes.plist"), "12345");
  // Matches by lower-cased name; the item is the direct entry "Other Vendor NOTES", whose size is
  // its three-byte file.
  write_file(library("Application Support/Other Vendor NOTES/data"), "abc");
  write_file(library("Caches/com.APPLE.notes.cache"), "");  // name match, not id match
  write_file(library("Logs/unrelated.log"), "x");
  // Total is 5 + 3 + 0 = 8 bytes, the empty cache file adding nothing.
  const auto residue = scan_one(app("k1", "Notes", "com.apple.Notes"), home_.str());

  std::vector<std::string> expected = {canon(library("Application Support/Other Vendor NOTES")),
                                       canon(library("Caches/com.APPLE.notes.cache")),
                                       canon(library("Preferences/com.apple.Notes.plist"))};
  EXPECT_EQ(paths_of(residue), expected);  // Library folder order, not name order
  const auto* prefs = find_item(residue, expected[2]);
  ASSERT_NE(prefs, nullptr);
  EXPECT_EQ(prefs->category, "Preferences");
  EXPECT_EQ(prefs->size_bytes, 5u);
  EXPECT_FALSE(prefs->is_dev_tool);
  EXPECT_TRUE(prefs->selected);
  EXPECT_EQ(find_item(residue, expected[0])->size_bytes, 3u);
  EXPECT_EQ(residue.total_bytes, 8u);
  EXPECT_TRUE(residue.scan_complete);
}

TEST_F(ResidueHome, LinkToAFolderOutsideIsNotListed) {
  fs::create_directories(outside_ / "com.example.App");
  write_file(outside_ / "com.example.App/big", std::string(1000, 'x'));
  // The Caches entry matches by id but resolves outside the home and fails the scope check, so
  // only the real Logs folder remains.
  fs::create_directory_symlink(outside_ / "com.example.App", library("Caches/com.example.App"));
  fs::create_directories(library("Logs/com.example.App"));
  const auto residue = scan_one(app("k", "Example", "com.example.App"), home_.str());
  EXPECT_EQ(paths_of(residue), std::vector<std::string>{canon(library("Logs/com.example.App"))});
}

TEST_F(ResidueHome, DockerExtraDataWithoutDuplicates) {
  fs::create_directories(library("Containers/com.docker.docker/Data"));
  write_file(library("Containers/com.docker.docker/Data/vm.raw"), std::string(64, 'v'));
  fs::create_directories(library("Group Containers/group.com.docker"));
  write_file(home_ / ".docker/config.json", "{}");
  // Containers matches by id. "group.com.docker" does not contain the id but contains the
  // lower-cased name "docker", so it is a Library item too. ~/.docker comes only from the extra
  // rule, whose Library paths are skipped as duplicates.
  const auto residue = scan_one(app("k", "Docker", "com.docker.docker"), home_.str());

  const std::string containers = canon(library("Containers/com.docker.docker"));
  const std::string group = canon(library("Group Containers/group.com.docker"));
  const std::string dot_docker = canon(home_ / ".docker");
  EXPECT_EQ(paths_of(residue), (std::vector<std::string>{containers, group, dot_docker}));
  EXPECT_EQ(find_item(residue, containers)->category, "Containers");
  EXPECT_EQ(find_item(residue, containers)->size_bytes, 64u);
  EXPECT_FALSE(find_item(residue, group)->is_dev_tool);  // found by name in the Library first
  EXPECT_EQ(find_item(residue, dot_docker)->category, "Docker Desktop 专属数据");
  EXPECT_TRUE(find_item(residue, dot_docker)->is_dev_tool);
  // config.json holds "{}", two bytes.
  EXPECT_EQ(find_item(residue, dot_docker)->size_bytes, 2u);
}

TEST_F(ResidueHome, ExtraDataFollowsTheIdentifierRules) {
  fs::create_directories(library("Application Support/JetBrains/IntelliJIdea"));
  const std::string jetbrains = canon(library("Application Support/JetBrains"));

  // Neither the id nor "intellij idea" occurs in "JetBrains", so the single item comes from the
  // JetBrains extra rule and carries its label.
  const auto idea = scan_one(app("k", "IntelliJ IDEA", "com.jetbrains.idea"), home_.str());
  ASSERT_EQ(paths_of(idea), std::vector<std::string>{jetbrains});
  EXPECT_EQ(idea.items[0].category, "JetBrains 专属数据");

  // "com.jetbrains" fails the wildcard, and the name matches nothing in the Library.
  EXPECT_TRUE(scan_one(app("k", "IntelliJ IDEA", "com.jetbrains"), home_.str()).items.empty());

  // Without an identifier only names match: no extra data, and the scan is not complete.
  fs::create_directories(library("Caches/JetBrains Toolbox"));
  // The name alone, lower-cased to "jetbrains", finds both folders in Library order; with no id
  // the extra rules are skipped.
  const auto anonymous = scan_one(app("k", "JetBrains", ""), home_.str());
  EXPECT_EQ(paths_of(anonymous), (std::vector<std::string>{jetbrains, canon(library("Caches/JetBrains Toolbox"))}));
  EXPECT_FALSE(anonymous.scan_complete);
  for (const auto& item : anonymous.items) EXPECT_FALSE(item.is_dev_tool);

  // Extra paths that do not exist give nothing.
  const auto studio = scan_one(app("k", "Android Studio", "com.google.android.studio"), home_.str());
  EXPECT_TRUE(studio.items.empty());
  EXPECT_TRUE(studio.scan_complete);
}

TEST(ResidueScan, WithoutLibraryNothingIsFound) {
  TempDir home;
  ScopedEnv env("HOME", home.str());
  fs::create_directories(home / ".docker");
  // The listing is absent without a Library, so ~/.docker is not reached either: extra rules run
  // only in the Library branch.
  const auto residue = scan_app_residues(app("k", "Docker", "com.docker.docker"), list_residue_library(home.str()),
                                         home.str(), nullptr);
  EXPECT_TRUE(residue.items.empty());
  EXPECT_EQ(residue.total_bytes, 0u);
  EXPECT_FALSE(residue.scan_complete);
  EXPECT_EQ(list_residue_library(std::nullopt), std::nullopt);
}

TEST_F(ResidueHome, BatchKeepsInputOrderAndReportsEachApplicationOnce) {
  write_file(library("Caches/alpha.cache"), "1234");
  fs::create_directories(library("Logs/beta"));
  std::vector<ResidueAppInput> inputs = {app("a", "Alpha", "com.x.alpha"), app("b", "Beta", ""),
                                         app("c", "Gamma", "com.x.gamma")};
  RecordingSink sink;
  // Uses HOME from the fixture. Alpha matches alpha.cache by name (4 bytes), Beta has no id but
  // matches the empty Logs/beta folder by name, and Gamma matches nothing.
  const auto results = residue_batch_scan_task(inputs, &sink);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].app_key, "a");
  EXPECT_EQ(results[1].app_key, "b");
  EXPECT_EQ(results[2].app_key, "c");
  EXPECT_EQ(results[0].total_bytes, 4u);

  ASSERT_EQ(sink.reports.size(), 3u);
  // Reports come from pool threads in any order, so they are sorted by application name before
  // checking.
  std::sort(sink.reports.begin(), sink.reports.end(), [](auto& x, auto& y) { return x.stage < y.stage; });
  EXPECT_EQ(sink.reports[0].stage, "Alpha");
  EXPECT_EQ(sink.reports[0].state, "done");
  EXPECT_EQ(sink.reports[0].items, 1u);
  EXPECT_EQ(sink.reports[0].bytes, 4u);
  EXPECT_EQ(sink.reports[1].stage, "Beta");
  EXPECT_EQ(sink.reports[1].items, 1u);
  EXPECT_EQ(sink.reports[2].items, 0u);
}

// A desktop program of the user's, as the installed-applications scan lists it.
InstalledAppEntry desktop_program(const std::string& name, const std::string& id) {
  // The bundle path need not exist; the scan only compares it to tell an entry from the others
  // listed.
  InstalledAppEntry entry{"/home/x/.local/share/applications/" + id + ".desktop", name, id, 0, false};
  entry.source = AppSource::DesktopEntry;
  return entry;
}

TEST_F(ResidueHome, DesktopProgramsLeaveDataInTheXdgPlaces) {
  // With the XDG variables unset the places default to the folders under the home that the test
  // fills below.
  const ScopedEnv no_xdg[] = {{"XDG_CONFIG_HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt},
                              {"XDG_DATA_HOME", std::nullopt}, {"XDG_STATE_HOME", std::nullopt}};
  const fs::path home = home_.path();
  write_file(home / ".config/org.example.Notely/settings.ini", "a=1");
  write_file(home / ".cache/notely/blob", std::string(100, 'b'));
  write_file(home / ".local/share/Notely/notes.db", "db");
  write_file(home / ".local/state/notely/history", "h");
  write_file(home / ".var/app/org.example.Notely/data/x", "x");
  write_file(home / ".config/autostart/org.example.Notely.desktop", "[Desktop Entry]\n");
  // Not Notely's: a longer name, another listed program's folder, a shared desktop folder, and a
  // link to the user's own documents.
  write_file(home / ".config/notely-sync/x", "x");
  write_file(home / ".cache/notes/x", "x");
  write_file(home / ".local/share/applications/x.desktop", "x");
  fs::create_directories(home / "Documents");
  fs::create_symlink(home / "Documents", home / ".local/share/notely-docs");
  // The name "Notely" matches, but the link resolves to Documents, one of the user's own folders,
  // and is dropped; "notely-docs" does not match at all.
  fs::create_symlink(home / "Documents", home / ".local/state/Notely");

  const InstalledAppEntry notely = desktop_program("Notely", "org.example.Notely");
  const std::vector<InstalledAppEntry> listed = {notely, desktop_program("Notes", "org.example.Notes")};
  // Notely's names lower-case to "org.example.notely" and "notely"; Notes contributes
  // "org.example.notes" and "notes", which excludes .cache/notes. No listing is passed because
  // desktop programs do not use it.
  const AppResidue residue = scan_app_residues({"k", notely}, std::nullopt, home.string(), nullptr, listed);
  std::vector<std::string> paths = paths_of(residue);
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> wanted = {canon(home / ".config/org.example.Notely"), canon(home / ".cache/notely"),
                                     canon(home / ".local/share/Notely"), canon(home / ".local/state/notely"),
                                     canon(home / ".var/app/org.example.Notely"),
                                     canon(home / ".config/autostart/org.example.Notely.desktop")};
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(paths, wanted);
  EXPECT_TRUE(residue.scan_complete);
  EXPECT_EQ(find_item(residue, canon(home / ".cache/notely"))->category, "~/.cache");
  EXPECT_EQ(find_item(residue, canon(home / ".cache/notely"))->size_bytes, 100u);

  // Every found path passes the re-check's scope.
  const ResidueScope scope = build_residue_scope(notely.bundle_id, home.string());
  // The XDG places are Library roots of the scope, so each found path lies strictly below one.
  for (const auto& path : paths) EXPECT_TRUE(check_residue_in_scope(path, scope)) << path;
  // A folder that two listed programs go by is nobody's.
  const std::vector<InstalledAppEntry> twins = {notely, desktop_program("notely", "org.other.Notely")};
  const AppResidue shared = scan_app_residues({"k", notely}, std::nullopt, home.string(), nullptr, twins);
  EXPECT_FALSE(find_item(shared, canon(home / ".cache/notely")));
  EXPECT_TRUE(find_item(shared, canon(home / ".config/org.example.Notely")));
}

TEST_F(ResidueHome, BundlesKeepTheLibraryPlacesOnly) {
  write_file(home_ / ".config/Foo/x", "x");
  write_file(library("Caches/Foo/blob"), "b");
  // A bundle skips the XDG search, so .config/Foo is ignored while Caches/Foo matches by
  // lower-cased name.
  const AppResidue residue = scan_one(app("k", "Foo", "com.example.foo"), home_.str());
  EXPECT_EQ(paths_of(residue), std::vector<std::string>{canon(library("Caches/Foo"))});
}

}  // namespace
}  // namespace tidora
