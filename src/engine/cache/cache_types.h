// The records of the cache catalogue: what a scanner finds and the cleaner consumes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/text_params.h"
#include "platform/pinned_fs.h"

namespace tidora {

// Sent as text: npm, pnpm, yarn, docker, homebrew, xcode, cocoapods, cargo, pip, go, system.
enum class CacheCategory : std::uint8_t {
  Npm = 0,
  Pnpm = 1,
  Yarn = 2,
  Docker = 3,
  Homebrew = 4,
  Xcode = 5,
  Cocoapods = 6,
  Cargo = 7,
  Pip = 8,
  Go = 9,
  System = 10,
};

// Sent as text: safe, low, medium.
enum class CacheSafety : std::uint8_t { Safe = 0, Low = 1, Medium = 2 };

// Chooses the busy-tool list and the cleaning action. 0 to 10 mirror the category; stale
// node_modules folders (category npm) have their own kind.
enum class CacheCleanKind : std::uint8_t {
  Npm = 0,
  Pnpm = 1,
  Yarn = 2,
  Docker = 3,
  Homebrew = 4,
  Xcode = 5,
  Cocoapods = 6,
  Cargo = 7,
  Pip = 8,
  Go = 9,
  System = 10,
  StaleNodeModules = 11,
};

struct CacheItem {
  std::string id;
  CacheCategory category = CacheCategory::System;
  std::string label_key;
  TextParams label_params;
  std::string description_key;
  TextParams description_params;
  // Absolute, or "~/..." expanded against the home folder by the cleaner; absent for items
  // cleaned by a command only.
  std::optional<std::string> path;
  std::uint64_t size_bytes = 0;
  CacheSafety safety = CacheSafety::Safe;
  bool default_select = false;
  std::string recover_hint;
  // Taken at scan time for stale node_modules folders only; never sent.
  std::optional<std::filesystem::path> canonical_path_snapshot;
  std::optional<std::uint32_t> owner_uid_snapshot;
  CacheCleanKind clean_kind = CacheCleanKind::System;
  // What the path named at scan time, under the root it was allowed by; the cleaner acts on
  // these exact bytes and this object only. Never sent.
  std::optional<PinnedPath> pin;
  // Bytes of this item that an enclosing item of the same scan counts too (its own folder's
  // size when it lies inside another item's path). Never sent.
  std::uint64_t nested_bytes = 0;
};

// The items of one scan: no item of size 0, largest first.
struct CacheScanResult {
  std::vector<CacheItem> items;
  std::uint64_t total_bytes = 0;
  std::uint64_t scanned_at_ms = 0;
};

// An item as sent to the page, preceded by its selection key.
struct CacheItemView {
  std::string selection_key;
  CacheItem item;
};

}  // namespace tidora
