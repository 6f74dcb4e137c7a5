// The re-check of one cache item right before it is cleaned: what the scan recorded is held
// against the process table and the disk once, and the outcome is the one action to take.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <variant>

#include "core/error.h"
#include "engine/cache/cache_tools.h"
#include "engine/cache/cache_types.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kCacheBusyAppSkipped{"cache_busy_app_skipped"};
inline constexpr ErrorCode kCacheItemMissingPath{"cache_item_missing_path"};
inline constexpr ErrorCode kCacheDockerActionMismatch{"cache_docker_action_mismatch"};
inline constexpr ErrorCode kCacheAncestorCheckFailed{"cache_ancestor_check_failed"};
inline constexpr ErrorCode kRefuseSymlink{"refuse_symlink"};
inline constexpr ErrorCode kStalePathNotDir{"stale_path_not_dir"};
inline constexpr ErrorCode kStaleMissingCanonical{"stale_missing_canonical"};
inline constexpr ErrorCode kStalePathChanged{"stale_path_changed"};
inline constexpr ErrorCode kStalePathKindInvalid{"stale_path_kind_invalid"};
inline constexpr ErrorCode kStalePathNotNodeModules{"stale_path_not_node_modules"};
inline constexpr ErrorCode kStalePathMissingParent{"stale_path_missing_parent"};
inline constexpr ErrorCode kStalePathOutsideProjects{"stale_path_outside_projects"};
inline constexpr ErrorCode kStaleMissingOwnership{"stale_missing_ownership"};
inline constexpr ErrorCode kCacheOwnershipChanged{"cache_ownership_changed"};
}  // namespace codes

// Deleting the item's path.
struct DeleteAction {
  std::filesystem::path path;  // canonical
  bool admin = false;          // owned by user id 0: removed through the administrator prompt
  PinnedPath pin;              // what the scan saw there; the deletion acts on it alone
};
// What a clean command falls back to when it fails: nothing (its error stands), or the item's
// own path, re-checked with the item: the deletion to run, or why it was refused.
using PathFallBack = std::optional<Result<DeleteAction>>;
struct CommandAction {
  std::size_t index = 0;  // into cache_clean_commands
  PathFallBack fall_back;
};
struct PipPurgeAction {
  PathFallBack fall_back;
};
// Emptying the user's Trash: its items go, the Trash itself stays.
struct EmptyTrashAction {
  std::filesystem::path trash;  // canonical
  PinnedPath pin;
};
using CleanAction = std::variant<DeleteAction, CommandAction, PipPurgeAction, EmptyTrashAction>;

// The item's busy test (its tools among `processes`), then the checks of its clean kind: the
// path step (canonical form, allow-list, owner) or the stale node_modules chain (links on the
// way, kind, canonical path, place and owner against the scan's snapshot). Each item's path is
// canonicalized once here; the deletion's own final check (final_check_allows) comes on top.
// A path that is the user's Trash (user_folders) is emptied, never removed. The path acted on is
// the item's pin: its exact bytes, still leading (with no link below its root) to the object the
// scan saw; an item without a pin is refused.
// Empty `processes`: a fresh reading of the process table.
Result<CleanAction> recheck_cache_item(const CacheItem& item, const ToolProcessReader& processes = {});

}  // namespace tidora
