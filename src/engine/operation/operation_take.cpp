/*
 * Hands a prepared operation's plan to its owner exactly once. Under one hold of the registry lock
 * it looks the operation up, checks expiry, clock order, owner and snapshot liveness, and only
 * then moves the entry out. Because the checks and the removal happen under that single lock,
 * concurrent callers cannot both pass the checks.
 */
#include "engine/operation/operation_take.h"

#include <algorithm>

namespace tidora {

Result<std::shared_ptr<const OperationPlan>> take_operation(Guarded<SnapshotRegistry>& registry,
                                                            std::string_view id,
                                                            std::string_view owner) {
  auto guard = registry.lock();
  // A task failed while holding the registry: nothing it guards can be trusted to run.
  if (!guard) return std::unexpected(user_error_new(codes::kOperationLockBroken, "操作锁已失效"));
  SnapshotRegistry& reg = **guard;

  // find_operation purges expired entries first, so an operation that is already past its time
  // usually arrives here as null. The pointer stays valid only until the registry is next changed.
  const PreparedOperation* found = reg.find_operation(id);
  const std::uint64_t now = reg.now();

  const auto used = [] {
    return std::unexpected(user_error_new(codes::kOperationUsedOrExpired, "操作已使用或已失效"));
  };
  if (found == nullptr) return used();
  const PreparedOperation& operation = *found;

  if (now >= operation.expires_at_ms) {
    reg.remove_operation(id);
    return used();
  }
  if (now < operation.created_at_ms) {
    return std::unexpected(user_error_new(codes::kOperationTimeInvalid, "操作时间无效"));
  }
  if (operation.owner != owner) {
    return std::unexpected(user_error_new(codes::kOperationOwnerMismatch, "操作所有者不匹配"));
  }
  // An empty snapshot list counts as stale. Otherwise, every listed id must still be held by a
  // live snapshot at the same `now`.
  const bool snapshots_live =
      !operation.snapshot_ids.empty() &&
      std::ranges::all_of(operation.snapshot_ids,
                          [&](const std::string& snapshot) { return reg.holds_live_snapshot(snapshot, now); });
  if (!snapshots_live) {
    reg.remove_operation(id);
    return std::unexpected(user_error_new(codes::kOperationSnapshotStale, "操作所属快照已失效"));
  }

  // Taken under the same lock as the checks, so the entry found above is still there. A null plan
  // is answered like an operation that was already used.
  auto taken = reg.take_operation_entry(id);
  if (!taken || !taken->plan) return used();
  return std::move(taken->plan);
}

}  // namespace tidora
