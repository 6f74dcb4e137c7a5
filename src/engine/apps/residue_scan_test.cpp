#include "engine/apps/residue_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/json.h"
#include "engine/cache/cache_scan.h"
#include "engine/operation/snapshot_registry.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A home with the nine Library folders, set as HOME for the test.
class ResidueHome : public ::testing::Test {
 protected:
  ResidueHome() : home_env_("HOME", home_.str()) {
    for (auto folder : residue_library_folders) fs::create_directories(library(std::string(folder)));
  }
  fs::path library(const std::string& rel) const { return home_ / "Library" / rel; }
  std::string canon(const fs::path& p) const { return fs::canonical(p).string(); }

  TempDir home_;
  TempDir outside_;
  ScopedEnv home_env_;
};

ResidueAppInput app(std::string key, std::string name, std::string bundle_id) {
  return {std::move(key), InstalledAppEntry{"/Applications/" + name + ".app", name, std::move(bundle_id), 0, false}};
}

std::vector<std::string> paths_of(const AppResidue& residue) {
  std::vector<std::string> out;
  for (const auto& item : residue.items) out.push_back(item.path);
  return out;
}

const ResidueItem* find_item(const AppResidue& residue, const std::string& path) {
  for (const auto& item : residue.items) {
    if (item.path == path) return &item;
  }
  return nullptr;
}

AppResidue scan_one(const ResidueAppInput& input, const std::string& home) {
  return scan_app_residues(input, list_residue_library(home), home, nullptr);
}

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

  EXPECT_EQ(canonicalize_existing_prefix((home_ / "link/a/b").string()), real + "/a/b");
  EXPECT_EQ(canonicalize_existing_prefix((home_ / "link").string()), real);
  EXPECT_EQ(canonicalize_existing_prefix(""), std::nullopt);
  // A missing last component that is not a name cannot be placed anywhere.
  EXPECT_EQ(canonicalize_existing_prefix((home_ / "missing/..").string()), std::nullopt);
  EXPECT_EQ(canonicalize_existing_prefix("missing-relative"), std::nullopt);
}

TEST_F(ResidueHome, ScopeAcceptsOnlyPathsBelowItsRoots) {
  fs::create_directories(home_ / ".docker");
  fs::create_directories(outside_ / "elsewhere");
  fs::create_directory_symlink(outside_ / "elsewhere", library("Caches/escape"));
  const ResidueScope scope = build_residue_scope("com.docker.docker");
  ASSERT_EQ(scope.library_roots.size(), 9u);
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
  for (const auto& c : cases) {
    const auto checked = check_residue_in_scope(c.path, scope);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.path;
    if (!checked) {
      EXPECT_EQ(checked.error().code, codes::kResiduePathOutOfScope);
      EXPECT_EQ(checked.error().message, "残留路径 " + c.path + " 不在允许的清理范围内，已拒绝");
      EXPECT_EQ(checked.error().param("path"), c.path);
    }
  }
  EXPECT_FALSE(check_residue_in_scope((home_ / ".docker").string(), build_residue_scope("com.other")));
  EXPECT_TRUE(build_residue_scope("com.docker.docker", std::nullopt).library_roots.empty());
}

TEST_F(ResidueHome, MatchesByIdentifierAndByLowerCasedName) {
  write_file(library("Preferences/com.apple.Notes.plist"), "12345");
  write_file(library("Application Support/Other Vendor NOTES/data"), "abc");
  write_file(library("Caches/com.APPLE.notes.cache"), "");  // name match, not id match
  write_file(library("Logs/unrelated.log"), "x");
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
  EXPECT_EQ(find_item(residue, dot_docker)->size_bytes, 2u);
}

TEST_F(ResidueHome, ExtraDataFollowsTheIdentifierRules) {
  fs::create_directories(library("Application Support/JetBrains/IntelliJIdea"));
  const std::string jetbrains = canon(library("Application Support/JetBrains"));

  const auto idea = scan_one(app("k", "IntelliJ IDEA", "com.jetbrains.idea"), home_.str());
  ASSERT_EQ(paths_of(idea), std::vector<std::string>{jetbrains});
  EXPECT_EQ(idea.items[0].category, "JetBrains 专属数据");

  EXPECT_TRUE(scan_one(app("k", "IntelliJ IDEA", "com.jetbrains"), home_.str()).items.empty());

  // Without an identifier only names match: no extra data, and the scan is not complete.
  fs::create_directories(library("Caches/JetBrains Toolbox"));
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
  const auto residue = scan_app_residues(app("k", "Docker", "com.docker.docker"), list_residue_library(home.str()),
                                         home.str(), nullptr);
  EXPECT_TRUE(residue.items.empty());
  EXPECT_EQ(residue.total_bytes, 0u);
  EXPECT_FALSE(residue.scan_complete);
  EXPECT_EQ(list_residue_library(std::nullopt), std::nullopt);
}

class RecordingSink final : public ScanProgressSink {
 public:
  std::function<void()> on_report;
  void report(const ScanProgress& progress) override {
    {
      std::lock_guard lock(mutex_);
      reports.push_back({progress.stage, std::string(progress.state), progress.item_count, progress.found_bytes});
    }
    if (on_report) on_report();
  }
  struct Row {
    std::string stage, state;
    std::uint64_t items, bytes;
  };
  std::vector<Row> reports;

 private:
  std::mutex mutex_;
};

TEST_F(ResidueHome, BatchKeepsInputOrderAndReportsEachApplicationOnce) {
  write_file(library("Caches/alpha.cache"), "1234");
  fs::create_directories(library("Logs/beta"));
  std::vector<ResidueAppInput> inputs = {app("a", "Alpha", "com.x.alpha"), app("b", "Beta", ""),
                                         app("c", "Gamma", "com.x.gamma")};
  RecordingSink sink;
  const auto results = residue_batch_scan_task(inputs, &sink);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].app_key, "a");
  EXPECT_EQ(results[1].app_key, "b");
  EXPECT_EQ(results[2].app_key, "c");
  EXPECT_EQ(results[0].total_bytes, 4u);

  ASSERT_EQ(sink.reports.size(), 3u);
  std::sort(sink.reports.begin(), sink.reports.end(), [](auto& x, auto& y) { return x.stage < y.stage; });
  EXPECT_EQ(sink.reports[0].stage, "Alpha");
  EXPECT_EQ(sink.reports[0].state, "done");
  EXPECT_EQ(sink.reports[0].items, 1u);
  EXPECT_EQ(sink.reports[0].bytes, 4u);
  EXPECT_EQ(sink.reports[1].stage, "Beta");
  EXPECT_EQ(sink.reports[1].items, 1u);
  EXPECT_EQ(sink.reports[2].items, 0u);
}

// The command with a registry on a hand-set clock.
class ResidueBatchCommand : public ResidueHome {
 protected:
  ResidueBatchCommand() : registry_(std::in_place, [this] { return now_.load(); }, RandomSource(system_random_bytes)) {
    write_file(library("Preferences/com.x.alpha.plist"), "12");
    write_file(library("Caches/com.x.alpha/blob"), "123456");
    fs::create_directories(library("Logs/Beta"));
  }

  // Registers the installed applications and returns the snapshot id and keys.
  SnapshotRegistration install(std::vector<InstalledAppEntry> apps) {
    auto guard = registry_.lock().value();
    return guard->register_keyed_snapshot(SnapshotKind::InstalledApps, std::move(apps)).value();
  }
  static std::vector<InstalledAppEntry> two_apps() {
    return {{"/Applications/Alpha.app", "Alpha", "com.x.alpha", 1, false},
            {"/Applications/Beta.app", "Beta", "", 2, false}};
  }

  std::atomic<std::uint64_t> now_{1'000'000};
  Guarded<SnapshotRegistry> registry_;
  Runtime runtime_{Runtime::Options{2, 4, std::chrono::milliseconds(1000)}};
};

TEST_F(ResidueBatchCommand, RegistersEveryFoundPathUnderAFreshKey) {
  const auto installed = install(two_apps());
  RecordingSink sink;
  const std::vector<std::string> keys = {installed.keys[1], installed.keys[0]};
  auto reply = scan_app_residues_batch(registry_, runtime_, &sink, installed.snapshot_id, keys);
  ASSERT_TRUE(reply) << user_error_debug(reply.error());

  const Json& value = (*reply)["value"];
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value[0]["app_key"], keys[0]);
  EXPECT_EQ(value[0]["residue"]["app_name"], "Beta");
  EXPECT_EQ(value[0]["residue"]["scan_complete"], false);
  EXPECT_EQ(value[1]["residue"]["bundle_id"], "com.x.alpha");
  EXPECT_EQ(value[1]["residue"]["total_bytes"], 8);
  EXPECT_EQ(sink.reports.size(), 2u);

  auto guard = registry_.lock().value();
  const auto& entry = guard->snapshots().at(SnapshotKind::Residues);
  EXPECT_EQ((*reply)["snapshot_id"], entry.id);
  EXPECT_EQ((*reply)["expires_at_ms"], now_.load() + kSnapshotLifetimeMs);
  const auto& stored = std::get<KeyedItems<ResidueSnapshotEntry>>(entry.payload);
  EXPECT_EQ(stored.size(), 3u);
  for (const auto& app : value) {
    for (const auto& item : app["residue"]["items"]) {
      const auto& key = item["selection_key"].get<std::string>();
      ASSERT_TRUE(stored.contains(key));
      EXPECT_EQ(stored.at(key).app_key, app["app_key"]);
      EXPECT_EQ(stored.at(key).path, item["path"]);
      EXPECT_EQ(stored.at(key).category, item["category"]);
      EXPECT_EQ(stored.at(key).size_bytes, item["size_bytes"]);
    }
  }
  EXPECT_EQ(json_dump(value[0]["residue"]["items"][0]),
            json_dump(Json::parse(R"({"path":")" + canon(library("Logs/Beta")) +
                                  R"(","category":"Logs","size_bytes":0,"is_dev_tool":false,"selected":true,)"
                                  R"("selection_key":")" + value[0]["residue"]["items"][0]["selection_key"].get<std::string>() + "\"}")));
}

TEST_F(ResidueBatchCommand, RefusesBadSelections) {
  const auto installed = install(two_apps());
  struct Case {
    std::string name;
    std::string snapshot_id;
    std::vector<std::string> keys;
    std::string code;
    std::string message;
  } cases[] = {
      {"empty list", installed.snapshot_id, {}, "selection_empty", "选择不能为空"},
      {"blank key", installed.snapshot_id, {installed.keys[0], " \t"}, "selection_empty", "选择不能为空"},
      {"twice", installed.snapshot_id, {installed.keys[0], installed.keys[0]}, "selection_duplicated", "选择项不能重复"},
      {"old id", std::string(64, 'a'), {installed.keys[0]}, "snapshot_stale", "快照不存在或已失效"},
      {"unknown key", installed.snapshot_id, {installed.keys[0], std::string(64, 'b')}, "selection_missing", "选择项不存在"},
  };
  for (const auto& c : cases) {
    auto reply = scan_app_residues_batch(registry_, runtime_, nullptr, c.snapshot_id, c.keys);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().code.text(), c.code) << c.name;
    EXPECT_EQ(reply.error().message, c.message) << c.name;
  }
  EXPECT_FALSE(registry_.lock().value()->snapshots().contains(SnapshotKind::Residues));

  now_ += kSnapshotLifetimeMs;  // expiry equals now
  auto expired = scan_app_residues_batch(registry_, runtime_, nullptr, installed.snapshot_id, {installed.keys[0]});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, codes::kSnapshotStale);

  {
    auto guard = registry_.lock().value();
    guard->insert_snapshot(SnapshotKind::InstalledApps, "wrong", KeyedItems<CacheItem>{}, now_ + 1000);
  }
  auto mismatch = scan_app_residues_batch(registry_, runtime_, nullptr, "wrong", {"k"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, codes::kSnapshotPayloadMismatch);
  EXPECT_EQ(mismatch.error().message, "快照类型与载荷不匹配");

  registry_.poison();
  auto poisoned = scan_app_residues_batch(registry_, runtime_, nullptr, "wrong", {"k"});
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), poisoned_lock_error());
}

TEST_F(ResidueBatchCommand, AnInstalledAppsScanDuringTheScanVoidsTheBatch) {
  const auto installed = install(two_apps());
  RecordingSink sink;
  // The scan runs without the registry lock, so a rescan of the installed applications can land
  // in the middle of it and replace every application key.
  std::once_flag once;
  sink.on_report = [&] { std::call_once(once, [&] { install(two_apps()); }); };
  auto reply = scan_app_residues_batch(registry_, runtime_, &sink, installed.snapshot_id, {installed.keys[0]});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, codes::kResidueUnknownAppKey);
  EXPECT_EQ(reply.error().message, "残留快照引用了未知应用选择项");
  EXPECT_FALSE(registry_.lock().value()->snapshots().contains(SnapshotKind::Residues));
}

TEST_F(ResidueBatchCommand, ApplicationsWithoutLeftoversStillGetAnEnvelope) {
  const auto installed = install({{"/Applications/Zeta.app", "Zeta", "com.x.zeta", 1, false}});
  auto reply = scan_app_residues_batch(registry_, runtime_, nullptr, installed.snapshot_id, installed.keys);
  ASSERT_TRUE(reply) << user_error_debug(reply.error());
  EXPECT_TRUE((*reply)["value"][0]["residue"]["items"].empty());
  EXPECT_EQ((*reply)["expires_at_ms"], now_.load() + kSnapshotLifetimeMs);
}

}  // namespace
}  // namespace tidora
