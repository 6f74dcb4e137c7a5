// The cache scan: sixteen stages run side by side, merged into one list, largest first.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "core/runtime.h"
#include "engine/cache/cache_scanners.h"
#include "engine/cache/cache_types.h"
#include "engine/scan_progress.h"
#include "platform/folder_access.h"

namespace tidora {

std::string_view cache_category_text(CacheCategory category);
std::string_view cache_safety_text(CacheSafety safety);

// {"selection_key", "id", "category", "label_key", "label_params", "description_key",
//  "description_params", "path", "size_bytes", "safety", "default_select", "recover_hint"}
Json cache_item_view_to_json(const CacheItemView& view);

// One stage: its progress key and its scanner. `takes_home` stages get the home folder that
// was looked up when the stage started; the others get an empty text.
struct ScanStage {
  std::string key;
  bool takes_home = true;
  std::function<std::vector<CacheItem>(const std::string& home)> scanner;
};

// The sixteen stages in their fixed order.
std::vector<ScanStage> cache_scan_stages(const CacheScanEnv& env = system_cache_scan_env());

struct CacheScanOptions {
  std::vector<ScanStage> stages = cache_scan_stages();
  FolderGrantHooks grants;
};

// The body of one stage, on a blocking thread: grants active, "running", scan, "done". Every
// item with a path that its scanner did not pin is pinned here, while the grants are active.
std::vector<CacheItem> run_cache_scan_stage(const ScanStage& stage, const std::string& home,
                                            ScanProgressSink* sink, const FolderGrantHooks& grants);

// Pins the item's path as the scan finds it, unless its scanner did (pin_cleanable_path).
void pin_cache_item(CacheItem& item);

// Sizes 0 dropped, stable sort largest first, the bytes of items nested in another item's path
// measured, total and the finishing time.
CacheScanResult merge_cache_items(std::vector<CacheItem> items);

// The items' bytes with those of a nested item that its enclosing item (also in `items`)
// counts already taken once.
std::uint64_t distinct_total_bytes(const std::vector<CacheItem>& items);

// Starts every stage on the runtime's blocking pool before waiting for any, then merges. A
// stage that throws contributes nothing. Blocks the calling thread until all stages ended.
CacheScanResult scan_all_caches(Runtime& runtime, std::shared_ptr<ScanProgressSink> sink,
                                CacheScanOptions options = {});

}  // namespace tidora
