// Taking a prepared operation out of the registry for its one execution.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/guarded.h"
#include "engine/operation/operation_types.h"
#include "engine/operation/snapshot_registry.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kOperationLockBroken{"operation_lock_broken"};
inline constexpr ErrorCode kOperationUsedOrExpired{"operation_used_or_expired"};
inline constexpr ErrorCode kOperationTimeInvalid{"operation_time_invalid"};
inline constexpr ErrorCode kOperationOwnerMismatch{"operation_owner_mismatch"};
inline constexpr ErrorCode kOperationSnapshotStale{"operation_snapshot_stale"};
}  // namespace codes

// Removes the operation and hands over its plan, once: a second call for the same id fails with
// "operation_used_or_expired". Refusals for a clock that went backwards or for another owner
// leave the operation stored; an expired operation, or one whose snapshots are gone, is
// dropped. Holds the registry's lock only inside this call.
Result<std::shared_ptr<const OperationPlan>> take_operation(Guarded<SnapshotRegistry>& registry,
                                                            std::string_view id,
                                                            std::string_view owner);

}  // namespace tidora
