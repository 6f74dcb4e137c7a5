/*
 * Tests scan_all_caches with made-up stages, then runs the real sixteen stages over a temporary
 * home. The made-up stages check concurrency with a barrier of sixteen on two workers, a grant
 * restore and release for each stage, the running/done progress pair, passing of the home folder,
 * dropping of empty items and tie order. The full scan plants files of known size for every stage,
 * answers docker from a fake, and compares every item's size and every stage's progress.
 */
#include "engine/cache/cache_scan.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/cache_fixtures.h"
#include "support/fake_docker.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1048576;

// No path is set, so these items are never pinned and nesting never applies to them.
CacheItem item(std::string id, std::uint64_t size) {
  CacheItem out;
  out.id = std::move(id);
  out.size_bytes = size;
  return out;
}

class RecordingSink : public ScanProgressSink {
 public:
  // Stages report from several worker threads at once, hence the lock.
  void report(const ScanProgress& progress) override {
    std::lock_guard lock(mutex_);
    events_.push_back(progress);
  }
  std::vector<ScanProgress> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<ScanProgress> events_;
};

// A barrier that gives up after a timeout instead of hanging the test run.
class TimedBarrier {
 public:
  explicit TimedBarrier(int parties) : remaining_(parties) {}
  // The last arrival wakes everyone; each waiter returns false on timeout, so a failure shows up
  // as a low count instead of a hang.
  bool arrive_and_wait(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    if (--remaining_ == 0) ready_.notify_all();
    return ready_.wait_for(lock, timeout, [&] { return remaining_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  int remaining_;
};

// The hooks capture this, so the counter has to outlive the scan that uses them.
struct GrantCounter {
  std::atomic<int> restored{0};
  std::atomic<int> released{0};
  FolderGrantHooks hooks() {
    // The first hook counts a restore and returns no guards; the second counts a release.
    return {[this] {
              ++restored;
              return std::vector<FolderAccessGuard>{};
            },
            [this](std::vector<FolderAccessGuard>) { ++released; }};
  }
};

TEST(ScanAllCaches, RunsAllSixteenStagesAtOnceEvenOnTwoWorkers) {
  Runtime runtime(Runtime::Options{.workers = 2});
  // The barrier opens only when all sixteen scanners are inside at once, which two workers could
  // not reach if stages ran only one per worker.
  TimedBarrier barrier(16);
  std::atomic<int> met{0};
  GrantCounter grants;
  // The stage list starts empty, replacing the default sixteen.
  CacheScanOptions options{{}, grants.hooks()};
  for (int i = 0; i < 16; ++i) {
    options.stages.push_back({"stage" + std::to_string(i), true, [&, i](const std::string&) {
                                if (barrier.arrive_and_wait(std::chrono::seconds(5))) ++met;
                                // Sizes run 100 to 115, so item15 is the largest and must sort
                                // first.
                                return std::vector<CacheItem>{item("item" + std::to_string(i), 100 + i)};
                              }});
  }
  auto sink = std::make_shared<RecordingSink>();
  const CacheScanResult result =
      runtime.block_on([&] { return scan_all_caches(runtime, sink, std::move(options)); });

  // met counts stages that passed the barrier before the timeout.
  EXPECT_EQ(met, 16);
  ASSERT_EQ(result.items.size(), 16u);
  EXPECT_EQ(result.items.front().id, "item15");
  EXPECT_EQ(grants.restored, 16);
  EXPECT_EQ(grants.released, 16);

  std::map<std::string, std::vector<std::string_view>> states;
  for (const auto& e : sink->events()) states[e.stage].push_back(e.state);
  ASSERT_EQ(states.size(), 16u);
  for (const auto& [stage, seen] : states) {
    EXPECT_EQ(seen, (std::vector<std::string_view>{"running", "done"})) << stage;
  }
}

TEST(ScanAllCaches, AThrowingStageStillReleasesItsGrantsAndOthersCount) {
  Runtime runtime(Runtime::Options{.workers = 2});
  GrantCounter grants;
  CacheScanOptions options{{}, grants.hooks()};
  options.stages.push_back({"ok", true, [](const std::string&) {
                              return std::vector<CacheItem>{item("kept", 5)};
                            }});
  // This stage's future rethrows, and the scan swallows the exception.
  options.stages.push_back({"boom", true, [](const std::string&) -> std::vector<CacheItem> {
                              throw std::runtime_error("scanner failed");
                            }});
  auto sink = std::make_shared<RecordingSink>();
  const CacheScanResult result = scan_all_caches(runtime, sink, std::move(options));
  ASSERT_EQ(result.items.size(), 1u);
  EXPECT_EQ(result.items[0].id, "kept");
  // The throwing stage still released its grants, so both counts reach 2.
  EXPECT_EQ(grants.restored, 2);
  EXPECT_EQ(grants.released, 2);
  int boom_events = 0;
  for (const auto& e : sink->events()) boom_events += e.stage == "boom";
  // The throwing stage reported "running" and never reached "done".
  EXPECT_EQ(boom_events, 1);  // "running" only
}

TEST(ScanAllCaches, GivesEachStageTheHomeFolderOnlyWhenItTakesOne) {
  TempDir home;
  ScopedEnv env("HOME", home.str());
  Runtime runtime(Runtime::Options{.workers = 1});
  // "unset" proves the second scanner was called with an empty text, not skipped.
  std::string seen_with, seen_without = "unset";
  CacheScanOptions options{{}, {}};
  options.stages.push_back({"a", true, [&](const std::string& h) {
                              seen_with = h;
                              return std::vector<CacheItem>{};
                            }});
  options.stages.push_back({"b", false, [&](const std::string& h) {
                              seen_without = h;
                              return std::vector<CacheItem>{};
                            }});
  // A null sink is allowed; no progress is reported.
  scan_all_caches(runtime, nullptr, std::move(options));
  EXPECT_EQ(seen_with, home.str());
  EXPECT_EQ(seen_without, "");
}

TEST(ScanAllCaches, DropsEmptyItemsAfterCountingThemAndKeepsStageOrderForTies) {
  Runtime runtime(Runtime::Options{.workers = 2});
  CacheScanOptions options{{}, {}};
  options.stages.push_back({"scanStage.npmCache", true, [](const std::string&) {
                              // The empty item is dropped from the result but still counted in the
                              // stage's "done" report: 2 items, 10 bytes.
                              return std::vector<CacheItem>{item("npm-cache", 10), item("empty", 0)};
                            }});
  options.stages.push_back({"scanStage.pnpmCache", true, [](const std::string&) {
                              return std::vector<CacheItem>{item("pnpm-store", 10), item("big", 20)};
                            }});
  auto sink = std::make_shared<RecordingSink>();
  const CacheScanResult result = scan_all_caches(runtime, sink, std::move(options));
  std::vector<std::string> ids;
  for (const auto& i : result.items) ids.push_back(i.id);
  // npm-cache and pnpm-store tie at 10 and keep their stage order; "empty" is gone.
  EXPECT_EQ(ids, (std::vector<std::string>{"big", "npm-cache", "pnpm-store"}));
  // 20 + 10 + 10 = 40; none of these items has a path, so nothing is nested.
  EXPECT_EQ(result.total_bytes, 40u);
  EXPECT_GT(result.scanned_at_ms, 0u);
  for (const auto& e : sink->events()) {
    if (e.stage == "scanStage.npmCache" && e.state == "done") {
      EXPECT_EQ(e.item_count, 2u);
      EXPECT_EQ(e.found_bytes, 10u);
    }
  }
}

TEST(CacheScanStages, AreTheSixteenInTheirFixedOrder) {
  // The stages are only listed, never run.
  const CacheScanEnv env{{}, {}, "/nonexistent"};
  std::vector<std::string> keys;
  std::vector<bool> homes;
  for (const auto& s : cache_scan_stages(env)) {
    keys.push_back(s.key);
    homes.push_back(s.takes_home);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "scanStage.npmCache", "scanStage.pnpmCache", "scanStage.yarnCache",
                      "scanStage.dockerImagesAndContainers", "scanStage.dockerUnusedImages",
                      "scanStage.staleNodeModules", "scanStage.homebrewCache", "scanStage.xcodeCache",
                      "scanStage.cocoapodsCache", "scanStage.cargoCache", "scanStage.pipCache",
                      "scanStage.goModuleCache", "scanStage.appCache", "scanStage.appLogs",
                      "scanStage.crashReports", "scanStage.trash"}));
  // false only for the two docker stages and homebrew.
  EXPECT_EQ(homes, (std::vector<bool>{true, true, true, false, false, true, false, true, true, true,
                                      true, true, true, true, true, true}));
}

// The whole scan over one home folder that holds something for every stage.
void tool(const fs::path& path) {
  // An executable stub, so a lookup for the tool in home/bin finds it.
  testing::write_file(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
}

TEST(CacheScanOfAHome, EveryStageReportsWhatItsFixtureHolds) {
  TempDir home;
  ScopedEnv env_home("HOME", home.str());
  ScopedEnv env_cache("XDG_CACHE_HOME", std::nullopt);
  ScopedEnv env_data("XDG_DATA_HOME", std::nullopt);
  testing::FakeDocker docker((home / "bin").string());
  for (const char* name : {"npm", "pnpm", "yarn", "brew", "go"}) tool(home / "bin" / name);

  // A few sizes are off a whole MiB by a byte or three, so the comparison is exact to the byte.
  const std::map<std::string, std::pair<const char*, std::uint64_t>> folders = {
      {"npm-cache", {".npm/_cacache/x", 1 * kMiB}},
      {"pnpm-store", {".local/share/pnpm/store/v3/x", 2 * kMiB}},
      {"yarn-cache", {".cache/yarn/v6/x", 3 * kMiB}},
      {"homebrew-cleanup", {".cache/Homebrew/x", 4 * kMiB}},
      {"xcode-derived-data", {"Library/Developer/Xcode/DerivedData/x", 5 * kMiB}},
      {"cocoapods-cache", {"Library/Caches/CocoaPods/x", 6 * kMiB + 1}},
      {"cargo-registry-cache", {".cargo/registry/cache/x", 7 * kMiB}},
      {"pip-cache", {".cache/pip/x", 8 * kMiB}},
      {"go-build-cache", {".cache/go-build/x", 9 * kMiB}},
      {"app-cache-com.example.editor", {"Library/Caches/com.example.editor/x", 11 * kMiB}},
      {"app-cache-thumbnails", {".cache/thumbnails/x", 10 * kMiB}},
      {"system-app-logs", {"Library/Logs/app.log", 12 * kMiB}},
      {"system-crash-reports", {"Library/Application Support/CrashReporter/x", 2 * kMiB + 3}},
      {"system-trash", {".local/share/Trash/files/old.iso", 14 * kMiB}},
  };
  // Each fixture file is created at its full size under the home.
  for (const auto& [id, def] : folders) testing::allocated_file(home / def.first, def.second);
  docker.answer("info --format {{.ServerVersion}}", "27.0.1\n");
  // The reply is tab-separated by type; docker's "16MB" is read as 16,000,000 bytes.
  docker.answer("system df --format {{.Type}}\t{{.Reclaimable}}", "Images\t16MB (10%)\nBuild Cache\t17MB\n");
  docker.answer("images --format {{.ID}}|{{.Repository}}|{{.Tag}}|{{.CreatedSince}}|{{.Size}}",
                "abc|web|old|1 year ago|18MB\n");
  docker.answer("ps -a --format {{.Image}}", "");
  const auto stale = testing::make_node_modules(home / "Projects/app/node_modules", 30 * kMiB, 181);

  CacheScanEnv env;
  // The scan reads these fixed empty lists in place of the machine's process table.
  env.processes = [] { return std::vector<ToolProcess>{}; };
  env.fallback_dirs = {testing::fakes_dir()};
  // The shared Homebrew cache points to a folder that does not exist, so only the home's
  // .cache/Homebrew counts.
  env.homebrew_shared_cache = (home / "no-shared-cache").string();
  env.process_rows = [] { return std::vector<ProcessInfo>{}; };
  Runtime runtime(Runtime::Options{.workers = 2});
  auto sink = std::make_shared<RecordingSink>();
  const CacheScanResult result =
      scan_all_caches(runtime, sink, CacheScanOptions{cache_scan_stages(env), {}});

  std::map<std::string, std::uint64_t> found;
  for (const auto& item : result.items) found[item.id] = item.size_bytes;
  std::map<std::string, std::uint64_t> expected;
  for (const auto& [id, def] : folders) expected[id] = def.second;
  // docker's sizes are decimal.
  expected["docker-images-reclaimable"] = 16000000;
  expected["docker-builder-cache"] = 17000000;
  expected["docker-stale-images"] = 18000000;
  expected["stale-node-modules-0"] = 30 * kMiB;
  EXPECT_EQ(found, expected);
  // At 30 MiB the stale node_modules is the largest item; its snapshot is the canonical path the
  // fixture returned.
  EXPECT_EQ(result.items.front().id, "stale-node-modules-0");
  EXPECT_EQ(result.items.front().canonical_path_snapshot, stale);

  std::map<std::string, std::vector<ScanProgress>> by_stage;
  for (const auto& e : sink->events()) by_stage[e.stage].push_back(e);
  ASSERT_EQ(by_stage.size(), 16u);
  for (const auto& [stage, events] : by_stage) {
    ASSERT_EQ(events.size(), 2u) << stage;
    EXPECT_EQ(events[0].state, "running");
    EXPECT_EQ(events[1].state, "done");
    // Every stage found at least one item in its fixture.
    EXPECT_GE(events[1].item_count, 1u) << stage << " found nothing";
  }
  EXPECT_EQ(by_stage["scanStage.dockerImagesAndContainers"][1].item_count, 2u);
  // The two reclaimable items: 16,000,000 + 17,000,000 = 33,000,000 bytes.
  EXPECT_EQ(by_stage["scanStage.dockerImagesAndContainers"][1].found_bytes, 33000000u);
}

}  // namespace
}  // namespace tidora
