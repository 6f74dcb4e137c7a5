/*
 * Tests the cache, installed-application, leftover and Docker registrations. Each test checks the
 * envelope's JSON, that the stored snapshot holds the same items under the keys the reply carries,
 * and the refusals. Scans run against temporary home folders set through environment variables,
 * fake bundle readers, fake or real process tables, and a fake docker client. The residue
 * fixture's registry reads a settable clock, so expiry can be reached on demand. The Docker tests
 * use a registry whose random draws are predictable, so ids and keys can be written into a golden
 * string.
 */
#include "engine/operation/snapshots.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "core/json.h"
#include "engine/apps/residue_scan.h"
#include "engine/cache/cache_scan.h"
#include "platform/process_table.h"
#include "support/fake_app_bundles.h"
#include "support/fake_docker.h"
#include "support/fake_process_table.h"
#include "support/recording_progress_sink.h"
#include "support/spawned_child.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::FakeAppBundles;
using testing::RecordingSink;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_fake_info_plist;
using testing::write_file;

// --- Cache scan ---

CacheItem item(std::string id, std::uint64_t size) {
  // Builds a cache item with only the id and size set; every other field keeps its default.
  CacheItem out;
  out.id = std::move(id);
  out.size_bytes = size;
  return out;
}

TEST(CacheSnapshot, AnEmptyHomeStillGivesASnapshot) {
  TempDir home;
  // HOME points at the empty temp folder and PATH at a bin folder that does not exist, so no real
  // caches or tools are found.
  ScopedEnv env_home("HOME", home.str());
  ScopedEnv env_path("PATH", (home / "bin").string());
  // A malformed JSON file is placed where the scan reads it; the scan must still finish.
  testing::write_file(home / "Library/Application Support/folder-grants.json", "[{junk");
  Runtime runtime(Runtime::Options{.workers = 2});
  // The process lister returns no processes, and the last path is never created.
  const CacheScanEnv env{[] { return std::vector<ToolProcess>{}; }, {}, (home / "none").string()};
  const CacheScanResult result = scan_all_caches(runtime, nullptr, CacheScanOptions{cache_scan_stages(env), {}});

  SnapshotRegistry registry;
  auto reply = register_cache_snapshot(registry, result);
  ASSERT_TRUE(reply) << reply.error().message;
  // Snapshot ids are 64 characters long.
  EXPECT_EQ(reply->snapshot_id.size(), 64u);
  // The reply's expiry is whatever the registry now reports for the cache kind.
  EXPECT_EQ(reply->expires_at_ms, registry.current_snapshot_expiry(SnapshotKind::Cache).value());
  const Json json = cache_snapshot_reply_to_json(*reply);
  EXPECT_EQ(json_dump(json["value"]),
            R"({"items":[],"total_bytes":0,"scanned_at_ms":)" + std::to_string(result.scanned_at_ms) + "}");
  EXPECT_EQ(json["snapshot_id"], reply->snapshot_id);

  // A second registration replaces the first.
  auto again = register_cache_snapshot(registry, result);
  ASSERT_TRUE(again);
  // The first id no longer resolves after the second registration.
  EXPECT_FALSE(registry.get_snapshot(reply->snapshot_id, SnapshotKind::Cache));
}

TEST(CacheSnapshot, PairsKeysWithItemsInOrderAndWritesTheViewShape) {
  // The npm item sets every field the view writes, so the golden string below covers each of them.
  CacheItem npm = item("npm-cache", 2048);
  npm.category = CacheCategory::Npm;
  npm.label_key = "cache.item.npmCache";
  npm.description_key = "cache.desc.npmCache";
  npm.description_params = {{"path", "/home/u/.npm"}};
  npm.path = "/home/u/.npm";
  npm.default_select = true;
  npm.recover_hint = "下次 npm install 会自动重新下载，不影响已安装的包";
  npm.canonical_path_snapshot = "/home/u/.npm";
  npm.owner_uid_snapshot = 501;
  CacheItem docker = item("docker-stopped-containers", 1024);
  docker.category = CacheCategory::Docker;
  docker.clean_kind = CacheCleanKind::Docker;
  docker.label_params = {{"count", "3"}};
  docker.safety = CacheSafety::Low;

  SnapshotRegistry registry;
  // Merged as npm, then docker; the reply's keys must map back to the ids in that order.
  auto reply = register_cache_snapshot(registry, merge_cache_items({npm, docker}));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->items.size(), 2u);
  const auto& entry = std::get<KeyedItems<CacheItem>>(
      registry.get_snapshot(reply->snapshot_id, SnapshotKind::Cache).value()->payload);
  EXPECT_EQ(entry.at(reply->items[0].selection_key).id, "npm-cache");
  EXPECT_EQ(entry.at(reply->items[1].selection_key).id, "docker-stopped-containers");

  // A fixed key of 64 'a' characters, so the view's JSON can be compared byte for byte.
  CacheItemView view{std::string(64, 'a'), npm};
  // Unset label_params are written as [], parameters as [key, value] pairs, and the default safety
  // as "safe".
  EXPECT_EQ(json_dump(cache_item_view_to_json(view)),
            R"({"selection_key":")" + std::string(64, 'a') +
                R"(","id":"npm-cache","category":"npm","label_key":"cache.item.npmCache",)"
                R"("label_params":[],"description_key":"cache.desc.npmCache",)"
                R"("description_params":[["path","/home/u/.npm"]],"path":"/home/u/.npm",)"
                R"("size_bytes":2048,"safety":"safe","default_select":true,)"
                R"("recover_hint":"下次 npm install 会自动重新下载，不影响已安装的包"})");
  const Json docker_json = cache_item_view_to_json(reply->items[1]);
  // The docker item has no path, so the view writes null.
  EXPECT_TRUE(docker_json["path"].is_null());
  EXPECT_EQ(docker_json["category"], "docker");
  EXPECT_EQ(docker_json["safety"], "low");
  EXPECT_EQ(json_dump(docker_json["label_params"]), R"([["count","3"]])");
}

// --- Installed applications ---

// An Info.plist in XML or binary form.
void write_plist(const fs::path& path, const std::map<std::string, std::string>& entries, bool binary) {
  // libplist allocates the serialized buffer, which is released with free; the dict is released
  // with plist_free.
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : entries) plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  char* data = nullptr;
  std::uint32_t length = 0;
  if (binary) {
    plist_to_bin(dict, &data, &length);
  } else {
    plist_to_xml(dict, &data, &length);
  }
  write_file(path, std::string(data, length));
  std::free(data);
  plist_free(dict);
}

TEST(InstalledAppsSnapshot, RegistersEntriesWritesKeysAndDropsTheResidueSnapshot) {
  SnapshotRegistry registry;
  // An old residue snapshot with a far-off expiry, so it is live when the installed-applications
  // registration runs.
  registry.insert_snapshot(SnapshotKind::Residues, "old-residues", KeyedItems<ResidueSnapshotEntry>{}, 1ull << 62);
  std::vector<InstalledApp> apps(2);
  // B comes before A; the reply keeps input order, not name order.
  apps[0] = InstalledApp{.bundle_path = "/Applications/B.app", .name = "B", .bundle_id = "com.b",
                         .bundle_size_bytes = 9, .is_system = true, .is_running = true};
  apps[1] = InstalledApp{.bundle_path = "/Applications/A.app", .name = "A", .bundle_size_bytes = 3};

  const auto reply = register_installed_apps(registry, apps);
  ASSERT_TRUE(reply) << user_error_debug(reply.error());
  EXPECT_FALSE(registry.snapshots().contains(SnapshotKind::Residues));

  const auto& value = (*reply)["value"];
  ASSERT_EQ(value.size(), 2u);
  const auto entry = registry.get_snapshot((*reply)["snapshot_id"].get<std::string>(), SnapshotKind::InstalledApps);
  ASSERT_TRUE(entry);
  // The envelope's expiry equals the stored snapshot's expiry.
  EXPECT_EQ((*reply)["expires_at_ms"].get<std::uint64_t>(), (*entry)->expires_at_ms);
  const auto& stored = std::get<KeyedItems<InstalledAppEntry>>((*entry)->payload);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto key = value[i]["selection_key"].get<std::string>();
    ASSERT_TRUE(stored.contains(key));
    const auto& e = stored.at(key);
    EXPECT_EQ(e.bundle_path, apps[i].bundle_path);
    EXPECT_EQ(e.bundle_id, apps[i].bundle_id);
    EXPECT_EQ(e.bundle_size_bytes, apps[i].bundle_size_bytes);
    EXPECT_EQ(e.is_system, apps[i].is_system);
  }
  // Compares only the text before selection_key, since the key is random; the fields come out in
  // this order, with icon_base64 null and estimated_residue_bytes 0.
  EXPECT_EQ(json_dump(value[0]).substr(0, json_dump(value[0]).find("\"selection_key\"")),
            R"({"bundle_path":"/Applications/B.app","name":"B","bundle_id":"com.b","icon_base64":null,)"
            R"("bundle_size_bytes":9,"is_system":true,"is_running":true,"estimated_residue_bytes":0,)");
}

TEST(InstalledAppsSnapshot, ScanRefreshesTheTableAndRefusesAPoisonedRegistry) {
  TempDir tmp;
  FakeAppBundles fake;
  // One bundle on disk, read through the fake bundle reader.
  write_fake_info_plist(tmp / "apps/One.app", "One", "com.example.one");
  InstalledAppsCache cache;
  InstalledAppsSetup setup{{(tmp / "apps").string()}, tmp.str(), fake.reader(), &cache};
  testing::FakeProcessTable table;
  Guarded<SnapshotRegistry> registry;

  auto reply = scan_installed_apps(table, registry, setup);
  ASSERT_TRUE(reply);
  // One scan means exactly one table refresh.
  EXPECT_EQ(table.refresh_count(), 1);
  EXPECT_EQ((*reply)["value"][0]["name"], "One");

  // After poisoning, taking the lock fails, and the scan returns that error unchanged.
  registry.poison();
  reply = scan_installed_apps(table, registry, setup);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), poisoned_lock_error());
}

TEST(InstalledAppsOnDisk, ReadsXmlAndBinaryPlistsAndSeesACopiedSleeperRunning) {
  TempDir tmp;
  // TMPDIR is set so the system setup takes its temp folder from it, as the check below confirms.
  testing::ScopedEnv tmpdir("TMPDIR", tmp.str());
  write_plist(tmp / "apps/Xml.app/Contents/Info.plist",
              {{"CFBundleDisplayName", "Xml Editor"}, {"CFBundleIdentifier", "com.example.xml"}}, false);
  write_plist(tmp / "apps/Bin.app/Contents/Info.plist",
              {{"CFBundleName", "Bin Tool"}, {"CFBundleIdentifier", "com.example.bin"}}, true);
  fs::create_directories(tmp / "apps/Bin.app/Contents/MacOS");
  const fs::path sleeper = tmp / "apps/Bin.app/Contents/MacOS/Bin";
  // The bundle's executable is a copy of /bin/sleep, so running it puts that bundle's own binary
  // in the process table.
  fs::copy_file("/bin/sleep", sleeper);

  InstalledAppsCache cache;
  InstalledAppsSetup setup = system_installed_apps_setup();
  setup.folders = {(tmp / "apps").string()};
  setup.cache = &cache;
  setup.desktop.reset();  // the machine's own desktop entries are not this test's
  EXPECT_EQ(setup.temp_dir, tmp.str());
  // The real process table, so the running state comes from this machine's processes.
  auto table = new_system_process_table();
  Guarded<SnapshotRegistry> registry;

  auto running_of = [&](const Json& reply) {
    std::map<std::string, bool> running;
    for (const auto& app : reply["value"]) running[app["name"].get<std::string>()] = app["is_running"].get<bool>();
    return running;
  };
  {
    // The child sleeps for 30 seconds and ends when it leaves this block.
    testing::SpawnedChild child({sleeper.string(), "30"});
    const auto reply = scan_installed_apps(*table, registry, setup);
    ASSERT_TRUE(reply);
    EXPECT_EQ(running_of(*reply), (std::map<std::string, bool>{{"Bin Tool", true}, {"Xml Editor", false}}));
    EXPECT_EQ((*reply)["value"][0]["bundle_id"], "com.example.bin");  // the larger bundle
  }
  // The child has ended; this scan refreshes the table again and now sees Bin Tool stopped.
  const auto reply = scan_installed_apps(*table, registry, setup);
  ASSERT_TRUE(reply);
  EXPECT_EQ(running_of(*reply), (std::map<std::string, bool>{{"Bin Tool", false}, {"Xml Editor", false}}));
}

// --- Application leftovers ---

// The command with a registry on a hand-set clock.
class ResidueBatchCommand : public ::testing::Test {
 protected:
  // The registry's clock reads now_. now_ is declared before registry_ and so is initialized
  // first; the tests advance it to reach expiry.
  ResidueBatchCommand() : registry_(std::in_place, [this] { return now_.load(); }, RandomSource(system_random_bytes)) {
    // Every library folder the residue scan walks is created. Alpha then gets a 2-byte preference
    // file and a 6-byte cache file, 8 bytes in all, and Beta an empty logs folder.
    for (auto folder : residue_library_folders) fs::create_directories(library(std::string(folder)));
    write_file(library("Preferences/com.x.alpha.plist"), "12");
    write_file(library("Caches/com.x.alpha/blob"), "123456");
    fs::create_directories(library("Logs/Beta"));
  }

  // Registers the installed applications and returns the snapshot id and keys.
  SnapshotRegistration install(std::vector<InstalledAppEntry> apps) {
    // Locks, registers and releases on return, so it can also run from the progress callback while
    // the scan is unlocked.
    auto guard = registry_.lock().value();
    return guard->register_keyed_snapshot(SnapshotKind::InstalledApps, std::move(apps)).value();
  }
  static std::vector<InstalledAppEntry> two_apps() {
    // Beta has an empty bundle id; its only leftover on disk is the Logs/Beta folder.
    return {{"/Applications/Alpha.app", "Alpha", "com.x.alpha", 1, false},
            {"/Applications/Beta.app", "Beta", "", 2, false}};
  }

  fs::path library(const std::string& rel) const { return home_ / "Library" / rel; }
  std::string canon(const fs::path& p) const { return fs::canonical(p).string(); }

  TempDir home_;
  // Set once home_ exists and before the constructor body writes the files.
  ScopedEnv home_env_{"HOME", home_.str()};
  std::atomic<std::uint64_t> now_{1'000'000};
  Guarded<SnapshotRegistry> registry_;
  Runtime runtime_{Runtime::Options{2, 4, std::chrono::milliseconds(1000)}};
};

TEST_F(ResidueBatchCommand, RegistersEveryFoundPathUnderAFreshKey) {
  const auto installed = install(two_apps());
  RecordingSink sink;
  // The keys are reversed from install order; the reply follows this order, so Beta comes first.
  const std::vector<std::string> keys = {installed.keys[1], installed.keys[0]};
  auto reply = scan_app_residues_batch(registry_, runtime_, &sink, installed.snapshot_id, keys);
  ASSERT_TRUE(reply) << user_error_debug(reply.error());

  const Json& value = (*reply)["value"];
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value[0]["app_key"], keys[0]);
  EXPECT_EQ(value[0]["residue"]["app_name"], "Beta");
  EXPECT_EQ(value[0]["residue"]["scan_complete"], false);
  EXPECT_EQ(value[1]["residue"]["bundle_id"], "com.x.alpha");
  // 2 + 6 bytes from the two alpha files.
  EXPECT_EQ(value[1]["residue"]["total_bytes"], 8);
  // One progress report per application.
  EXPECT_EQ(sink.reports.size(), 2u);

  auto guard = registry_.lock().value();
  const auto& entry = guard->snapshots().at(SnapshotKind::Residues);
  EXPECT_EQ((*reply)["snapshot_id"], entry.id);
  EXPECT_EQ((*reply)["expires_at_ms"], now_.load() + kSnapshotLifetimeMs);
  const auto& stored = std::get<KeyedItems<ResidueSnapshotEntry>>(entry.payload);
  // Two alpha paths plus one Beta path, each under its own key.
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
  // The empty Logs/Beta folder appears as one selected item of size 0 under its canonical path.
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
  // Each case fails before any scan, and none leaves a residue snapshot behind.
  for (const auto& c : cases) {
    auto reply = scan_app_residues_batch(registry_, runtime_, nullptr, c.snapshot_id, c.keys);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().code.text(), c.code) << c.name;
    EXPECT_EQ(reply.error().message, c.message) << c.name;
  }
  EXPECT_FALSE(registry_.lock().value()->snapshots().contains(SnapshotKind::Residues));

  // The clock moves forward by exactly the lifetime.
  now_ += kSnapshotLifetimeMs;  // expiry equals now
  auto expired = scan_app_residues_batch(registry_, runtime_, nullptr, installed.snapshot_id, {installed.keys[0]});
  ASSERT_FALSE(expired);
  // An expiry equal to the clock counts as stale.
  EXPECT_EQ(expired.error().code, codes::kSnapshotStale);

  {
    auto guard = registry_.lock().value();
    // An installed-applications snapshot carrying cache items, so the selection passes its checks
    // and reaches the payload check.
    guard->insert_snapshot(SnapshotKind::InstalledApps, "wrong", KeyedItems<CacheItem>{}, now_ + 1000);
  }
  auto mismatch = scan_app_residues_batch(registry_, runtime_, nullptr, "wrong", {"k"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, codes::kSnapshotPayloadMismatch);
  EXPECT_EQ(mismatch.error().message, "快照类型与载荷不匹配");

  registry_.poison();
  // The lock is taken first, so the poisoned error wins before the id or keys are looked at.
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
  // The first progress report re-registers the installed applications while the scan runs
  // unlocked, so keys[0] stops existing.
  sink.on_report = [&] { std::call_once(once, [&] { install(two_apps()); }); };
  auto reply = scan_app_residues_batch(registry_, runtime_, &sink, installed.snapshot_id, {installed.keys[0]});
  ASSERT_FALSE(reply);
  // Alpha has leftovers, so the third step looks up its key and no longer finds it.
  EXPECT_EQ(reply.error().code, codes::kResidueUnknownAppKey);
  EXPECT_EQ(reply.error().message, "残留快照引用了未知应用选择项");
  // Nothing from the voided batch is registered.
  EXPECT_FALSE(registry_.lock().value()->snapshots().contains(SnapshotKind::Residues));
}

TEST_F(ResidueBatchCommand, ApplicationsWithoutLeftoversStillGetAnEnvelope) {
  // Zeta has no files under the library, so its item list is empty.
  const auto installed = install({{"/Applications/Zeta.app", "Zeta", "com.x.zeta", 1, false}});
  auto reply = scan_app_residues_batch(registry_, runtime_, nullptr, installed.snapshot_id, installed.keys);
  ASSERT_TRUE(reply) << user_error_debug(reply.error());
  EXPECT_TRUE((*reply)["value"][0]["residue"]["items"].empty());
  // The expiry is still computed from the clock, exactly as for a batch with leftovers.
  EXPECT_EQ((*reply)["expires_at_ms"], now_.load() + kSnapshotLifetimeMs);
}

// --- Docker inventory ---

constexpr std::uint64_t kNow = 1'700'000'000'000;
// The version query sent to the Docker client; the fake answers by matching this exact argument
// string.
const std::string kProbe = "info --format {{.ServerVersion}}";
// Only the fake client on our PATH can answer: the tool folders are empty.
const DockerTool kFakeOnly{nullptr, std::vector<std::string>{}};

SnapshotRegistry counting_registry() {
  // The counter is shared by every copy of the lambda, so each draw advances it.
  auto counter = std::make_shared<int>(0);
  return SnapshotRegistry([] { return kNow; },
                          [counter](std::span<unsigned char> out) {
                            // Draw n fills every byte with 0x11 * n, so its id is the digit n
                            // repeated 64 times; draw 0 is all zeros.
                            std::memset(out.data(), 0x11 * (*counter)++, out.size());
                            return true;
                          });
}

// Draw n of counting_registry fills every byte with 0x11 * n.
std::string drawn_id(int n) { return std::string(64, "0123456789ab"[n]); }

// A listing that exercises the in-use rules, the size parsing and the totals.
DockerListings sample_listings() {
  DockerListings l;
  // The first id carries a doubled prefix that is stripped to aaaaaaaaaaaa, and the row with too
  // few fields is dropped. Sizes parse as 187MB → 187000000, 15.3kB → 15300, 512MiB → 536870912
  // and N/A → 0.
  l.images =
      "sha256:sha256:aaaaaaaaaaaa1111111111|nginx|latest|187MB|2024-01-02 10:00:00 +0000 UTC|sha256:d1\n"
      "sha256:bbbbbbbbbbbb2222222222|<none>|<none>|15.3kB|2024-01-03|<none>\n"
      "cccccccccccc3333333333|redis|7|512MiB|2024-01-04|<none>\n"
      "dddddddddddd4444444444|alpine|3.19|N/A|2024-01-05|<none>\n"
      "eeeeeeeeeeee5555555555|<none>|<none>|1kB|2024-01-06|<none>\n"
      "too|few|fields\n";
  // By repo:tag, by the dangling image's short id, by redis's full id; "alpine" without its tag
  // does not count.
  l.image_refs = "nginx:latest\nbbbbbbbbbbbb\n  cccccccccccc3333333333 \nalpine\n";
  // Both untagged rows are what docker calls dangling; docker says what one of them holds alone.
  l.dangling = "sha256:bbbbbbbbbbbb2222222222\neeeeeeeeeeee5555555555\n";
  // Only eeee gets a unique size, 600B; its stored target uses that in place of its listed 1kB.
  l.disk_usage = R"({"Images":[{"ID":"sha256:eeeeeeeeeeee5555555555","UniqueSize":"600B"}]})";
  // The "short|line" row is dropped. The size is taken before "(virtual", so 12.3kB → 12300 and
  // 5MB → 5000000.
  l.containers =
      "0123456789abcdef|web|nginx:latest|Up 2 hours|running|12.3kB (virtual 187MB)|2024-02-01\n"
      "fedcba9876543210|old|alpine|Exited (0) 3 days ago|exited|5MB (virtual 9MB)|2024-02-02\n"
      "short|line\n";
  l.volumes = "pgdata|local\ncache|local\ndata|local\nsrv|local\n";
  // "pgdata" by name, "cache" as the last component of a path; "data" and "srv" only occur
  // inside longer items.
  l.mounts = "pgdata,/srv/cache\n\n ,/srv/data-old\n";
  // The total comes from "Total: 2GB" → 2000000000 and reclaimable from "Reclaimable: 1.2GB" →
  // 1200000000.
  l.builder = "ID\tRECLAIMABLE\tSIZE\nabc\ttrue\t1GB\nShared: 0B\nReclaimable: 1.2GB\nTotal: 2GB\n";
  return l;
}

TEST(DockerInventory, EnvelopeMatchesTheGoldenInventoryWithSelectionKeys) {
  auto registry = counting_registry();
  // The expected expiry 1700000600000 is kNow plus 600000 ms.
  auto reply = docker_inventory_envelope(registry, docker_inventory_from_listings(sample_listings()));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // Random draw 0 is the snapshot id, draws 1.. the keys in target order.
  std::string golden = R"({"snapshot_id":"K0","expires_at_ms":1700000600000,"value":{"daemon_running":true,)"
      R"("images":[)"
      R"({"id":"aaaaaaaaaaaa","repository":"nginx","tag":"latest","size_bytes":187000000,)"
      R"("created":"2024-01-02 10:00:00 +0000 UTC","dangling":false,"in_use":true,"selection_key":"K1"},)"
      R"({"id":"bbbbbbbbbbbb","repository":"<none>","tag":"<none>","size_bytes":15300,)"
      R"("created":"2024-01-03","dangling":true,"in_use":true,"selection_key":"K2"},)"
      R"({"id":"cccccccccccc","repository":"redis","tag":"7","size_bytes":536870912,)"
      R"("created":"2024-01-04","dangling":false,"in_use":true,"selection_key":"K3"},)"
      R"({"id":"dddddddddddd","repository":"alpine","tag":"3.19","size_bytes":0,)"
      R"("created":"2024-01-05","dangling":false,"in_use":false,"selection_key":"K4"},)"
      R"({"id":"eeeeeeeeeeee","repository":"<none>","tag":"<none>","size_bytes":1000,)"
      R"("created":"2024-01-06","dangling":true,"in_use":false,"selection_key":"K5"}],)"
      R"("containers":[)"
      R"({"id":"0123456789ab","name":"web","image":"nginx:latest","status":"Up 2 hours","running":true,)"
      R"("size_bytes":12300,"created":"2024-02-01","selection_key":"K6"},)"
      R"({"id":"fedcba987654","name":"old","image":"alpine","status":"Exited (0) 3 days ago","running":false,)"
      R"("size_bytes":5000000,"created":"2024-02-02","selection_key":"K7"}],)"
      R"("volumes":[)"
      R"({"name":"pgdata","driver":"local","size_bytes":0,"in_use":true,"selection_key":"K8"},)"
      R"({"name":"cache","driver":"local","size_bytes":0,"in_use":true,"selection_key":"K9"},)"
      R"({"name":"data","driver":"local","size_bytes":0,"in_use":false,"selection_key":"KA"},)"
      R"({"name":"srv","driver":"local","size_bytes":0,"in_use":false,"selection_key":"KB"}],)"
      R"("builder":{"total_bytes":2000000000,"reclaimable_bytes":1200000000},)"
      R"("reclaimable_bytes":1205015900}})";
  // 1205015900 = builder 1200000000 + dangling images 15300 (its size) + 600 (what it holds
  // alone) + stopped container 5000000.
  for (int i = 11; i >= 0; --i) {
    // Each placeholder K0 to KB, with A and B standing for draws 10 and 11, is replaced at every
    // occurrence by that draw's id.
    const std::string placeholder = std::string("K") + "0123456789AB"[i];
    for (auto at = golden.find(placeholder); at != std::string::npos; at = golden.find(placeholder)) {
      golden.replace(at, placeholder.size(), drawn_id(i));
    }
  }
  EXPECT_EQ(json_dump(*reply), golden);

  // The snapshot holds the same targets under the same keys.
  const auto* entry = registry.get_snapshot(drawn_id(0), SnapshotKind::Docker).value();
  const auto& stored = std::get<KeyedItems<DockerTarget>>(entry->payload);
  // 5 images + 2 containers + 4 volumes.
  EXPECT_EQ(stored.size(), 11u);
  // bbbb has no unique size from docker, so its target keeps the listed 15300; the fourth field
  // follows in_use as in the envelope.
  EXPECT_EQ(stored.at(drawn_id(2)),
            (DockerTarget{DockerResourceKind::Image, "bbbbbbbbbbbb", "<none>:<none>", 15300, true, true}));
  EXPECT_EQ(stored.at(drawn_id(5)),
            (DockerTarget{DockerResourceKind::Image, "eeeeeeeeeeee", "<none>:<none>", 600, false, true}));
  EXPECT_EQ(stored.at(drawn_id(7)),
            (DockerTarget{DockerResourceKind::Container, "fedcba987654", "old", 5000000, false, true}));
  EXPECT_EQ(stored.at(drawn_id(10)), (DockerTarget{DockerResourceKind::Volume, "data", "data", 0, false, true}));
}

TEST(DockerInventory, StoppedDaemonStillRegistersAnEmptySnapshot) {
  auto registry = counting_registry();
  // A default inventory has no daemon and no resources, yet it is still registered under draw 0.
  auto reply = docker_inventory_envelope(registry, DockerInventory{});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json_dump(*reply),
            R"({"snapshot_id":")" + drawn_id(0) +
                R"(","expires_at_ms":1700000600000,"value":{"daemon_running":false,"images":[],"containers":[],)"
                R"("volumes":[],"builder":{"total_bytes":0,"reclaimable_bytes":0},"reclaimable_bytes":0}})");
  EXPECT_TRUE(registry.get_snapshot(drawn_id(0), SnapshotKind::Docker).has_value());
}

TEST(DockerInventory, CommandReadsWithoutTheLockAndRefusesAPoisonedRegistry) {
  testing::FakeDocker fake;
  // The fake answers the probe with status 1, so the command sees no daemon and still registers an
  // empty inventory.
  fake.answer(kProbe, "", "down", 1);
  // The counting registry moved into the guard, so ids stay predictable across both commands.
  Guarded<SnapshotRegistry> registry(std::in_place, counting_registry());
  auto first = docker_inventory_reply(registry, kFakeOnly);
  ASSERT_TRUE(first.has_value());
  auto second = docker_inventory_reply(registry, kFakeOnly);
  ASSERT_TRUE(second.has_value());
  // The later registration replaces the earlier one.
  auto guard = registry.lock().value();
  EXPECT_FALSE(guard->get_snapshot((*first)["snapshot_id"].get<std::string>(), SnapshotKind::Docker).has_value());
  EXPECT_TRUE(guard->get_snapshot((*second)["snapshot_id"].get<std::string>(), SnapshotKind::Docker).has_value());
  { auto drop = std::move(guard); }

  // The guard was released just above, so poisoning and the next lock act on an unlocked registry.
  registry.poison();
  auto poisoned = docker_inventory_reply(registry, kFakeOnly);
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error(), poisoned_lock_error());
}

TEST(DockerInventory, KeyHandBackCountsEveryKey) {
  std::deque<std::string> keys = {"k1"};
  EXPECT_EQ(take_docker_selection_key(keys, "Docker 镜像").value(), "k1");
  // The only key is gone, so the second take fails and names its label both in the message and as
  // a parameter.
  auto out = take_docker_selection_key(keys, "Docker 容器");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), user_error_with_param(codes::kDockerSelectionCountMismatch,
                                               "Docker 容器 选择 key 数量与快照不一致", "label", "Docker 容器"));
}

}  // namespace
}  // namespace tidora
