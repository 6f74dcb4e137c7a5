// Every scan the user can act on, registered as a snapshot: the selection keys written into the
// scan's own result and the envelope the page receives. The scans themselves know nothing of
// the registry; this is where their results meet it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/guarded.h"
#include "core/json_fwd.h"
#include "core/runtime.h"
#include "engine/apps/app_types.h"
#include "engine/apps/installed_apps.h"
#include "engine/cache/cache_types.h"
#include "engine/docker/docker.h"
#include "engine/operation/snapshot_registry.h"

namespace tidora {

class ProcessTable;
class ScanProgressSink;

namespace codes {
inline constexpr ErrorCode kCacheSelectionCountMismatch{"cache_selection_count_mismatch"};
inline constexpr ErrorCode kAppSelectionCountMismatch{"app_selection_count_mismatch"};
inline constexpr ErrorCode kDockerSelectionCountMismatch{"docker_selection_count_mismatch"};
inline constexpr ErrorCode kResidueScanFailed{"residue_scan_failed"};
inline constexpr ErrorCode kResidueBatchEmpty{"residue_batch_empty"};
inline constexpr ErrorCode kResidueBatchMissingAppKey{"residue_batch_missing_app_key"};
inline constexpr ErrorCode kResidueSelectionCountMismatch{"residue_selection_count_mismatch"};
}  // namespace codes

// --- Cache scan ---

struct CacheSnapshotReply {
  std::string snapshot_id;
  std::vector<CacheItemView> items;
  std::uint64_t total_bytes = 0;
  std::uint64_t scanned_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
};

// Registers the items as the cache snapshot (the caller holds the registry's lock).
Result<CacheSnapshotReply> register_cache_snapshot(SnapshotRegistry& registry,
                                                   const CacheScanResult& result);
// {"snapshot_id", "expires_at_ms", "value": {"items", "total_bytes", "scanned_at_ms"}}
Json cache_snapshot_reply_to_json(const CacheSnapshotReply& reply);

// --- Installed applications ---

// Registers the list as the installed-applications snapshot, drops the residue snapshot (its
// application keys point at the previous list), writes the keys and answers the envelope.
Result<Json> register_installed_apps(SnapshotRegistry& registry, std::vector<InstalledApp> apps);

// The scan behind the command: refreshes the table's processes (the caller holds the reader),
// lists, then locks the registry to register.
Result<Json> scan_installed_apps(ProcessTable& table, Guarded<SnapshotRegistry>& registry,
                                 const InstalledAppsSetup& setup);

// --- Application leftovers ---

// The whole command: validates the keys against the installed-applications snapshot under the
// registry lock, scans on the blocking pool without it, then re-checks and registers the
// leftovers as the residue snapshot. Replies with the envelope whose value is the list of
// AppResidue in key order.
Result<Json> scan_app_residues_batch(Guarded<SnapshotRegistry>& registry, Runtime& runtime,
                                     ScanProgressSink* sink, const std::string& app_snapshot_id,
                                     const std::vector<std::string>& app_keys);

// --- Docker inventory ---

// The next key of a registration, or "docker_selection_count_mismatch" naming `label`.
Result<std::string> take_docker_selection_key(std::deque<std::string>& remaining, std::string_view label);

// Registers the inventory as the Docker snapshot (replacing the previous one), writes the keys
// into its entries and answers with the snapshot envelope. The registered snapshot stays when
// the key hand-back fails.
Result<Json> docker_inventory_envelope(SnapshotRegistry& registry, DockerInventory inventory);

// The docker_inventory command: reads the inventory with no lock held, then registers it under
// the registry's lock. "docker_not_answering" when docker does not answer in time.
Result<Json> docker_inventory_reply(Guarded<SnapshotRegistry>& registry, const DockerTool& tool = {});

}  // namespace tidora
