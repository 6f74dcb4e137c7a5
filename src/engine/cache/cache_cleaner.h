// Carrying out a cache clean: per item a busy test, the item's action, and one result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "engine/cache/cache_tools.h"
#include "engine/cache/cache_types.h"
#include "engine/cache/staged_delete.h"
#include "platform/admin_runner.h"
#include "platform/child_runner.h"
#include "platform/volume_stats.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kCacheBusyAppSkipped{"cache_busy_app_skipped"};
inline constexpr ErrorCode kCacheItemMissingPath{"cache_item_missing_path"};
inline constexpr ErrorCode kCacheDockerActionMismatch{"cache_docker_action_mismatch"};
inline constexpr ErrorCode kCacheAncestorCheckFailed{"cache_ancestor_check_failed"};
inline constexpr ErrorCode kRefuseSymlinkAncestor{"refuse_symlink_ancestor"};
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
inline constexpr ErrorCode kAdminPrivilegesRequired{"admin_privileges_required"};
inline constexpr ErrorCode kAuthorizationCancelled{"authorization_cancelled"};
}  // namespace codes

// The result of one item, in item order.
struct CacheItemResult {
  std::string id;
  std::string label_key;
  TextParams label_params;
  bool success = false;
  std::uint64_t deleted_bytes = 0;  // the item's size on success, else 0
  std::uint64_t duration_ms = 0;    // monotonic, busy test included
  std::optional<UserError> error;   // absent on success
};

struct CacheCleanSummary {
  std::vector<CacheItemResult> reports;
  std::uint64_t deleted_bytes = 0;
  std::optional<std::uint64_t> reclaimed_bytes;  // measured free-space gain
  std::uint64_t success_count = 0;
  std::uint64_t fail_count = 0;
};

// What is done for one item.
struct DeleteAction {
  std::filesystem::path path;  // canonical
  bool admin = false;          // owned by user id 0: removed through the administrator prompt
};
struct CommandAction {
  std::size_t index = 0;  // into cache_clean_commands
};
struct PipPurgeAction {};
using CleanAction = std::variant<DeleteAction, CommandAction, PipPurgeAction>;

// The free space of the volume holding the home folder, or none.
std::optional<VolumeStats> volume_stats();
// The gain in available bytes, when both readings exist, it did not shrink and it is at least
// 4 MiB; smaller changes are noise from other programs.
std::optional<std::uint64_t> measured_reclaim(const std::optional<VolumeStats>& before,
                                              const std::optional<VolumeStats>& after);

// What the cleaner consults and starts; tests replace parts. Empty members take the real one.
struct CacheCleanerEnv {
  Runtime* runtime = nullptr;         // blocking pool for staged deletions; inline when none
  ChildRunner* children = nullptr;    // runs the login shell; the posix_spawn runner when none
  ToolProcessReader processes;        // a fresh process reading per busy test
  std::string admin_prompt = std::string(kAdminPromptProgram);
  std::function<std::optional<VolumeStats>()> volume;  // free space before and after
  std::function<std::time_t()> now;                    // the staging name's time
  FolderGrantActivation grants;                        // around each staged deletion
  // Called with the canonical path once every check passed, right before the deletion starts
  // (tests only).
  std::function<void(const std::filesystem::path&)> before_delete;
};

// Cleans the items in order; one failing item never stops the run. Never fails as a whole.
CacheCleanSummary clean_cache_items(const std::vector<CacheItem>& items, const CacheCleanerEnv& env = {});

// The generic path step: expand, canonicalize, allow-list, then delete (as the administrator
// when the path belongs to user id 0).
Status clean_item_path(const CacheItem& item, const CacheCleanerEnv& env = {});
// Runs a clean command; when it fails and `fall_back` is set and the item has a path, the
// result is that of the path step instead.
Status run_clean_command_step(const CacheItem& item, std::size_t index, bool fall_back,
                              const CacheCleanerEnv& env = {});
// Runs one action to its end on the caller's task.
Status clean_action_future(const CleanAction& action, const CacheCleanerEnv& env = {});

}  // namespace tidora
