// Carrying out a cache clean: per item its re-check, its action, and one result.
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
#include "engine/cache/cache_recheck.h"
#include "engine/cache/cache_tools.h"
#include "engine/cache/cache_types.h"
#include "engine/cache/staged_delete.h"
#include "platform/pinned_fs.h"
#include "engine/volume_reclaim.h"
#include "platform/admin_runner.h"
#include "platform/child_runner.h"

namespace tidora {

namespace codes {
// An operation the program was asked to end during: what it had not started stays undone.
inline constexpr ErrorCode kOperationInterrupted{"operation_interrupted"};
}  // namespace codes

// The result of one item, in item order.
struct CacheItemResult {
  std::string id;
  std::string label_key;
  TextParams label_params;
  bool success = false;
  // On success: the item's size for a deletion, what its folder lost for a clean command, none
  // for an item whose path an earlier item of the run removed; 0 on failure.
  std::uint64_t deleted_bytes = 0;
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

// What the cleaner consults and starts; tests replace parts. Empty members take the real one.
struct CacheCleanerEnv {
  Runtime* runtime = nullptr;         // blocking pool for staged deletions; inline when none
  ChildRunner* children = nullptr;    // runs the login shell and the prompt; the posix_spawn runner when none
  BeneathWalk walk = BeneathWalk::Auto;  // how the deletions walk below a pinned root
  ToolProcessReader processes;        // a fresh process reading per busy test
  std::string admin_prompt = std::string(kAdminPromptProgram);
  std::function<std::uint32_t()> effective_uid;       // ours; 0 needs no prompt to remove root's items
  std::function<std::optional<VolumeStats>()> volume;  // free space before and after
  std::function<std::time_t()> now;                    // the staging name's time
  FolderGrantActivation grants;                        // around each staged deletion
  // Each item waits for its staged removals before the next one starts, so the reply, the
  // measured free space and the history row say what really happened: an item counts as cleaned
  // only once its staged tree is gone.
  StagedRemovals* removals = nullptr;  // set by clean_cache_items while it waits
  // Called with the canonical path once every check passed, right before the deletion starts
  // (tests only).
  std::function<void(const std::filesystem::path&)> before_delete;
};

// Per item in order: re-check (recheck_cache_item), then act; one failing item never stops
// the run. An item whose path an earlier item of the run removed counts as cleaned with no
// further bytes. Never fails as a whole.
CacheCleanSummary clean_cache_items(const std::vector<CacheItem>& items, const CacheCleanerEnv& env = {});

// Runs one re-checked action: a deletion (staged on the blocking pool, or through the
// administrator prompt unless we already run as root, each behind its final check), emptying the
// Trash, or a clean command, which on failure falls back to the item's path when the re-check
// allowed one. Despite its name it runs to its
// end on the caller's task.
Status clean_action_future(const CleanAction& action, const CacheCleanerEnv& env = {});

}  // namespace tidora
