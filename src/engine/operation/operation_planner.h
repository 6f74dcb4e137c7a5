// Turns a request (snapshot ids and selection keys) into a prepared operation stored in the
// registry. Nothing on disk, in the process table or in Docker is touched here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/guarded.h"
#include "core/json_fwd.h"
#include "engine/apps/trash.h"  // kResiduePathDuplicated
#include "engine/operation/operation_plan.h"
#include "engine/operation/operation_request.h"
#include "engine/operation/snapshot_registry.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kAppNoQuittableProcess{"app_no_quittable_process"};
inline constexpr ErrorCode kWhitelistedAppNotQuit{"whitelisted_app_not_quit"};
inline constexpr ErrorCode kResidueNotInSelectedApp{"residue_not_in_selected_app"};
inline constexpr ErrorCode kSystemAppCannotUninstall{"system_app_cannot_uninstall"};
inline constexpr ErrorCode kAppSelectedTwice{"app_selected_twice"};
inline constexpr ErrorCode kAppAmbiguousName{"app_ambiguous_name"};
inline constexpr ErrorCode kDockerPruneRejectsSelection{"docker_prune_rejects_selection"};
inline constexpr ErrorCode kDockerSelectionTypeMismatch{"docker_selection_type_mismatch"};
inline constexpr ErrorCode kOperationOwnerEmpty{"operation_owner_empty"};
}  // namespace codes

// The snapshot of `kind` with this id, after a purge, when it has not expired; "snapshot_stale"
// otherwise. The registry's live_snapshot under the planner's name.
Result<const SnapshotEntry*> fetch_live_snapshot(SnapshotRegistry& registry, std::string_view id,
                                                 SnapshotKind kind);

// Stores the plan as a prepared operation with a fresh id and a ten-minute expiry, and answers
// with its counts, estimated bytes and summary text key. An empty owner is refused first.
Result<PrepareReply> register_operation(SnapshotRegistry& registry,
                                        std::vector<std::string> snapshot_ids, std::string owner,
                                        OperationPlan plan);

// Checks the request against the registry's snapshots and stores the resulting operation. The
// caller holds exclusive access to the registry for the whole call.
Result<PrepareReply> plan_operation(SnapshotRegistry& registry, std::string owner,
                                    PrepareOperationRequest request);

// The body of prepare_operation: plans under the registry's lock (a poisoned lock gives
// "internal") and answers with the reply as JSON. `owner` is the calling window's label.
Result<Json> prepare_operation_reply(Guarded<SnapshotRegistry>& registry, std::string owner,
                                     PrepareOperationRequest request);

// 1024-based with one decimal ("1.5 GB", "1024.0 KB"); below 1024 the plain count ("512 B").
std::string format_summary_size(std::uint64_t bytes);

}  // namespace tidora
