/*
 * Builds and runs the cache scan and turns its items into JSON for display. cache_scan_stages
 * binds each scanner to one shared copy of the environment. scan_all_caches starts every stage on
 * the runtime's blocking pool, and each stage runs its scanner under the folder grants, then pins
 * the paths found. Progress goes to an optional sink: "running" before the scanner, then "done"
 * with the item count and bytes. The gathered items are merged: empty ones dropped, largest first,
 * and an item whose pinned path lies inside another's gets its bytes measured so the total counts
 * them once.
 */
#include "engine/cache/cache_scan.h"

#include <algorithm>
#include <future>

#include "core/clock.h"
#include "core/home.h"
#include "core/json.h"
#include "engine/cache/cache_paths.h"
#include "engine/cache/docker_cache_scan.h"
#include "engine/cache/library_scanners.h"
#include "engine/dir_size.h"
#include "engine/paths.h"

namespace tidora {

// Values outside the enum fall back to "system".
std::string_view cache_category_text(CacheCategory category) {
  switch (category) {
    case CacheCategory::Npm: return "npm";
    case CacheCategory::Pnpm: return "pnpm";
    case CacheCategory::Yarn: return "yarn";
    case CacheCategory::Docker: return "docker";
    case CacheCategory::Homebrew: return "homebrew";
    case CacheCategory::Xcode: return "xcode";
    case CacheCategory::Cocoapods: return "cocoapods";
    case CacheCategory::Cargo: return "cargo";
    case CacheCategory::Pip: return "pip";
    case CacheCategory::Go: return "go";
    case CacheCategory::System: return "system";
  }
  return "system";
}

// Values outside the enum fall back to "safe".
std::string_view cache_safety_text(CacheSafety safety) {
  switch (safety) {
    case CacheSafety::Safe: return "safe";
    case CacheSafety::Low: return "low";
    case CacheSafety::Medium: return "medium";
  }
  return "safe";
}

// Only display fields go out; the pin, the snapshots and nested_bytes stay out of the JSON.
Json cache_item_view_to_json(const CacheItemView& view) {
  const CacheItem& item = view.item;
  Json out = Json::object();
  out["selection_key"] = view.selection_key;
  out["id"] = item.id;
  out["category"] = cache_category_text(item.category);
  out["label_key"] = item.label_key;
  out["label_params"] = text_pairs_to_json(item.label_params);
  out["description_key"] = item.description_key;
  out["description_params"] = text_pairs_to_json(item.description_params);
  out["path"] = item.path ? Json(*item.path) : Json(nullptr);
  out["size_bytes"] = item.size_bytes;
  out["safety"] = cache_safety_text(item.safety);
  out["default_select"] = item.default_select;
  out["recover_hint"] = item.recover_hint;
  return out;
}

std::vector<ScanStage> cache_scan_stages(const CacheScanEnv& env) {
  // The stages hold a copy of the environment: they outlive this call on other threads.
  auto shared = std::make_shared<const CacheScanEnv>(env);
  // Three adapters fit the scanners' signatures to the one-argument stage: home and env, home
  // alone, or env alone with the home text ignored.
  auto with_home = [shared](std::vector<CacheItem> (*scan)(const std::string&, const CacheScanEnv&)) {
    return [shared, scan](const std::string& home) { return scan(home, *shared); };
  };
  auto home_only = [](std::vector<CacheItem> (*scan)(const std::string&)) {
    return [scan](const std::string& home) { return scan(home); };
  };
  auto no_home = [shared](std::vector<CacheItem> (*scan)(const CacheScanEnv&)) {
    return [shared, scan](const std::string&) { return scan(*shared); };
  };
  // takes_home is false only for the two docker stages and homebrew, whose scanners read the
  // environment and not the home folder.
  std::vector<ScanStage> stages;
  stages.push_back({"scanStage.npmCache", true, with_home(scan_npm_cache)});
  stages.push_back({"scanStage.pnpmCache", true, with_home(scan_pnpm_store)});
  stages.push_back({"scanStage.yarnCache", true, with_home(scan_yarn_cache)});
  stages.push_back({"scanStage.dockerImagesAndContainers", false, no_home(scan_docker_reclaimable)});
  stages.push_back({"scanStage.dockerUnusedImages", false, no_home(scan_docker_stale_images)});
  stages.push_back({"scanStage.staleNodeModules", true, home_only(scan_stale_node_modules)});
  stages.push_back({"scanStage.homebrewCache", false, no_home(scan_homebrew_cache)});
  stages.push_back({"scanStage.xcodeCache", true, with_home(scan_xcode_caches)});
  stages.push_back({"scanStage.cocoapodsCache", true, with_home(scan_cocoapods_cache)});
  stages.push_back({"scanStage.cargoCache", true, with_home(scan_cargo_cache)});
  stages.push_back({"scanStage.pipCache", true, with_home(scan_pip_cache)});
  stages.push_back({"scanStage.goModuleCache", true, with_home(scan_go_build_cache)});
  stages.push_back({"scanStage.appCache", true, with_home(scan_user_caches)});
  stages.push_back({"scanStage.appLogs", true, home_only(scan_app_logs)});
  stages.push_back({"scanStage.crashReports", true, home_only(scan_crash_reports)});
  stages.push_back({"scanStage.trash", true, home_only(scan_trash)});
  return stages;
}

std::vector<CacheItem> run_cache_scan_stage(const ScanStage& stage, const std::string& home,
                                            ScanProgressSink* sink, const FolderGrantHooks& grants) {
  // The grants are held until return or until the scanner throws; as a scoped object it releases
  // them on either path.
  ScopedFolderGrants active(grants);
  if (sink != nullptr) sink->report({stage.key, "running", 0, 0});
  // An exception from the scanner leaves here without a "done" report and reaches the caller
  // through the task's future.
  std::vector<CacheItem> items = stage.scanner(home);
  // Pinning happens while the grants are still active, since it touches the found paths on disk.
  for (auto& item : items) pin_cache_item(item);
  if (sink != nullptr) {
    std::uint64_t found = 0;
    // saturating_add stops at the largest value instead of wrapping around.
    for (const auto& item : items) found = saturating_add(found, item.size_bytes);
    sink->report({stage.key, "done", items.size(), found});
  }
  return items;
}

namespace {

// Another item whose path holds this item's path; none for an item without a pin.
const CacheItem* enclosing_item(const CacheItem& item, const std::vector<CacheItem>& items) {
  if (!item.pin) return nullptr;
  const std::string path = item.pin->full();
  for (const auto& other : items) {
    // The other item must be a distinct object, pinned, with a different full path that contains
    // this one. Two items with equal paths are not nested, so both count in full. The first match
    // is returned.
    if (&other != &item && other.pin && other.pin->full() != path && path_within(path, other.pin->full())) return &other;
  }
  return nullptr;
}

}  // namespace

void pin_cache_item(CacheItem& item) {
  if (item.path && !item.pin) item.pin = pin_cleanable_path(expand_tilde(*item.path));
}

std::uint64_t distinct_total_bytes(const std::vector<CacheItem>& items) {
  std::uint64_t total = 0;
  for (const auto& item : items) {
    // A nested item counts only its bytes beyond what is measured inside it. E.g. parent 100,
    // child 30 with nested_bytes 30: total 100 + 0 = 100. merge_cache_items caps nested_bytes at
    // size_bytes, so the subtraction cannot underflow; unmeasured items have nested_bytes 0 and
    // count in full.
    const std::uint64_t counted = enclosing_item(item, items) != nullptr ? item.size_bytes - item.nested_bytes : item.size_bytes;
    total = saturating_add(total, counted);
  }
  return total;
}

CacheScanResult merge_cache_items(std::vector<CacheItem> items) {
  // Empty items go before nesting is checked, so an empty item can never act as the enclosing one.
  std::erase_if(items, [](const CacheItem& item) { return item.size_bytes == 0; });
  // The stable sort keeps ties in the order gathered, which is stage order.
  std::stable_sort(items.begin(), items.end(), [](const CacheItem& a, const CacheItem& b) {
    return a.size_bytes > b.size_bytes;
  });
  for (auto& item : items) {
    // enclosing_item returns null for an unpinned item, so item.pin is set here; the measured size
    // is capped at size_bytes.
    if (enclosing_item(item, items) != nullptr) item.nested_bytes = std::min(item.size_bytes, cache_dir_size(item.pin->full()));
  }
  CacheScanResult result;
  result.total_bytes = distinct_total_bytes(items);
  result.items = std::move(items);
  result.scanned_at_ms = now_ms();
  return result;
}

CacheScanResult scan_all_caches(Runtime& runtime, std::shared_ptr<ScanProgressSink> sink,
                                CacheScanOptions options) {
  // Shared so that the stages and grants stay alive in each task for as long as it runs.
  auto shared = std::make_shared<CacheScanOptions>(std::move(options));
  std::vector<std::future<std::vector<CacheItem>>> tasks;
  tasks.reserve(shared->stages.size());
  for (std::size_t i = 0; i < shared->stages.size(); ++i) {
    // The home folder is looked up anew for each stage as it is started; stages without takes_home
    // get an empty text.
    std::string home = shared->stages[i].takes_home ? home_dir_or_root() : std::string();
    // Every stage is started before any result is awaited, so the stages can run at the same time.
    tasks.push_back(runtime.spawn_blocking([shared, sink, i, home = std::move(home)] {
      return run_cache_scan_stage(shared->stages[i], home, sink.get(), shared->grants);
    }));
  }
  std::vector<CacheItem> items;
  // Results are awaited and appended in stage order, which gives the tie order the sort keeps.
  for (auto& task : tasks) {
    try {
      auto found = task.get();
      std::move(found.begin(), found.end(), std::back_inserter(items));
    } catch (...) {
      // A failed stage finds nothing; the others still count.
    }
  }
  sink.reset();
  return merge_cache_items(std::move(items));
}

}  // namespace tidora
