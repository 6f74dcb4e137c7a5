// The snapshot registry: what scans found, keyed by random selection keys, and the operations
// planned from it. Lives in memory only; callers provide exclusive access.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "core/random_id.h"
#include "engine/apps/app_types.h"
#include "engine/cache/cache_types.h"
#include "engine/docker/docker_types.h"
#include "engine/operation/operation_types.h"
#include "engine/process/process_types.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kSnapshotStale{"snapshot_stale"};
inline constexpr ErrorCode kSelectionEmpty{"selection_empty"};
inline constexpr ErrorCode kSelectionDuplicated{"selection_duplicated"};
inline constexpr ErrorCode kSelectionMissing{"selection_missing"};
inline constexpr ErrorCode kSelectionKeyGenerationFailed{"selection_key_generation_failed"};
inline constexpr ErrorCode kSnapshotPayloadMismatch{"snapshot_payload_mismatch"};
inline constexpr ErrorCode kSnapshotDedicatedEntryRequired{"snapshot_dedicated_entry_required"};
inline constexpr ErrorCode kResidueUnknownAppKey{"residue_unknown_app_key"};
inline constexpr ErrorCode kAppChildSelectionMismatch{"app_child_selection_mismatch"};
}  // namespace codes

// The texts of the registry's errors and of the selection errors every lookup shares.
namespace errors {
inline constexpr FixedError kSnapshotStale{codes::kSnapshotStale, "快照不存在或已失效"};
inline constexpr FixedError kSnapshotPayloadMismatch{codes::kSnapshotPayloadMismatch, "快照类型与载荷不匹配"};
inline constexpr FixedError kSelectionEmpty{codes::kSelectionEmpty, "选择不能为空"};
inline constexpr FixedError kSelectionDuplicated{codes::kSelectionDuplicated, "选择项不能重复"};
inline constexpr FixedError kSelectionMissing{codes::kSelectionMissing, "选择项不存在"};
inline constexpr FixedError kSelectionKeyGenerationFailed{codes::kSelectionKeyGenerationFailed,
                                                          "生成选择项随机 key 失败"};
inline constexpr FixedError kResidueUnknownAppKey{codes::kResidueUnknownAppKey, "残留快照引用了未知应用选择项"};
}  // namespace errors

// Snapshots and operations expire this long after they are made.
inline constexpr std::uint64_t kSnapshotLifetimeMs = 600000;
inline constexpr std::size_t kMaxSnapshots = 128;
inline constexpr std::size_t kMaxOperations = 256;
// Draws of a selection key before giving up on collisions.
inline constexpr int kSelectionKeyDraws = 8;

// Which scan a snapshot comes from; at most one snapshot of each kind exists.
enum class SnapshotKind : std::uint8_t {
  Cache = 0,
  ProcessList = 1,
  ProcessScan = 2,
  RunningApps = 3,
  InstalledApps = 4,
  Residues = 5,
  Docker = 6,
};

// What a scan hands to register_snapshot / register_keyed_snapshot. Variant i belongs to the
// kinds Cache, ProcessList, InstalledApps, Residues, Docker respectively.
using SnapshotPayload =
    std::variant<std::vector<CacheItem>, std::vector<ProcessTarget>, std::vector<InstalledAppEntry>,
                 std::vector<ResidueSnapshotEntry>, std::vector<DockerTarget>>;

template <typename T>
using KeyedItems = std::unordered_map<std::string, T>;

// The items of a stored snapshot by selection key. Process targets serve both process kinds;
// running applications keep their termination entry (children's keys are not stored).
using StoredPayload =
    std::variant<KeyedItems<CacheItem>, KeyedItems<ProcessTarget>, KeyedItems<AppTerminationEntry>,
                 KeyedItems<InstalledAppEntry>, KeyedItems<ResidueSnapshotEntry>,
                 KeyedItems<DockerTarget>>;

struct SnapshotEntry {
  StoredPayload payload;
  std::string id;
  std::uint64_t expires_at_ms = 0;
};

// A registration's id and the selection keys in item order.
struct SnapshotRegistration {
  std::string snapshot_id;
  std::vector<std::string> keys;
};

// Ties a child process's key to its application.
struct AppChildKey {
  std::string app_key;
  std::string child_key;
  std::uint32_t pid = 0;
};

struct AppSnapshotRegistration {
  std::string snapshot_id;
  std::vector<std::string> app_keys;
  std::vector<AppChildKey> child_keys;
};

// Keys in item order plus the map key → item.
template <typename T>
struct KeyedSelection {
  std::vector<std::string> keys;
  KeyedItems<T> items;
};

// A newly stored operation's id and expiry.
struct StoredOperation {
  std::string id;
  std::uint64_t expires_at_ms = 0;
};

struct SnapshotKindHash {
  std::size_t operator()(SnapshotKind kind) const { return static_cast<std::size_t>(kind); }
};

// The reply of every scan the user can act on: {"snapshot_id", "expires_at_ms", "value"}.
Json snapshot_envelope(std::string snapshot_id, std::uint64_t expires_at_ms, Json value);

// The list unchanged, or "selection_empty" when it is empty.
Result<std::vector<std::string>> require_selection(std::vector<std::string> keys);

// Copies of the keys in order. A key that is blank after a Unicode trim gives "selection_empty";
// a key equal byte for byte to an earlier one gives "selection_duplicated". An empty list passes.
Result<std::vector<std::string>> check_selection_keys(const std::vector<std::string>& keys);

void order_queue_push(std::deque<std::string>& queue, std::string id);

class SnapshotRegistry {
 public:
  using Clock = std::function<std::uint64_t()>;

  // Real clock (now_ms) and getentropy.
  SnapshotRegistry();
  SnapshotRegistry(Clock clock, RandomSource random);

  std::uint64_t now() const { return clock_(); }
  // A fresh id from this registry's random source (operation ids use it too).
  Result<std::string> random_id() const;

  // Drops every expired snapshot (with its operations), then every expired operation. Every
  // entry point below that registers, looks up or stores runs it first: expiry is handled here
  // and nowhere else.
  void purge_expired_entries();

  // One fresh key per item, unique within this call; up to kSelectionKeyDraws draws per item.
  template <typename T>
  Result<KeyedSelection<T>> assign_selection_keys(std::vector<T> items) const;
  // A key not in `used` (which is left unchanged).
  Result<std::string> fresh_selection_key(const std::unordered_set<std::string>& used) const;

  // Replaces the snapshot of this kind (dropping its operations), queues the id, enforces limits.
  void insert_snapshot(SnapshotKind kind, std::string id, StoredPayload payload,
                       std::uint64_t expires_at_ms);
  // Removes the entry of `kind` if it has this id; drops the id from the queue and every
  // operation planned from it either way.
  void remove_snapshot(SnapshotKind kind, std::string_view id);

  // Cache items and process-list targets; the other payloads have dedicated entries.
  Result<SnapshotRegistration> register_snapshot(SnapshotKind kind, SnapshotPayload payload);
  Result<SnapshotRegistration> register_keyed_snapshot(SnapshotKind kind, SnapshotPayload payload);
  // These fill each row's selection_key on success.
  Result<SnapshotRegistration> register_process_list_snapshot(std::vector<ProcessListEntry>& rows);
  Result<SnapshotRegistration> register_process_snapshot(std::vector<ProcessRow>& rows);
  Result<AppSnapshotRegistration> register_app_snapshot(std::vector<RunningApp>& apps);

  // The envelope of a full process scan: `result` is the scan's own JSON value.
  Result<Json> process_snapshot_reply(std::string snapshot_id, Json result) const;

  // Expiry of the live snapshot of `kind`, or "snapshot_stale".
  Result<std::uint64_t> current_snapshot_expiry(SnapshotKind kind) const;
  // The one lookup of a live snapshot: after a purge, the entry of `kind` when its id is `id`
  // and it has not expired; "snapshot_stale" otherwise.
  Result<const SnapshotEntry*> live_snapshot(std::string_view id, SnapshotKind kind);
  // Whether a snapshot of any kind has this id and has not expired at `now`.
  bool holds_live_snapshot(std::string_view id, std::uint64_t now) const;
  // The entry of `kind` when its id is `id` (expiry not checked), or "snapshot_stale".
  Result<const SnapshotEntry*> get_snapshot(std::string_view id, SnapshotKind kind) const;
  // Selection key → bundle id of the installed-applications snapshot.
  Result<std::unordered_map<std::string, std::string>> installed_app_key_index() const;

  // Stores (replacing one with the same id), queues the id and enforces the limits.
  void store_operation(std::string id, PreparedOperation operation);
  // After a purge: stores a new operation under a fresh id, created now and expiring
  // kSnapshotLifetimeMs later (saturating).
  Result<StoredOperation> add_operation(std::string owner, std::vector<std::string> snapshot_ids,
                                        std::shared_ptr<const OperationPlan> plan);
  // After a purge: the stored operation with this id, or null.
  const PreparedOperation* find_operation(std::string_view id);
  // Removes and returns the operation, its id dropped from the queue.
  std::optional<PreparedOperation> take_operation_entry(std::string_view id);
  void remove_operation(std::string_view id);

  void enforce_registry_limits();

  const std::unordered_map<SnapshotKind, SnapshotEntry, SnapshotKindHash>& snapshots() const {
    return snapshots_;
  }
  const std::unordered_map<std::string, PreparedOperation>& operations() const {
    return operations_;
  }
  const std::deque<std::string>& snapshot_order() const { return snapshot_order_; }
  const std::deque<std::string>& operation_order() const { return operation_order_; }

 private:
  template <typename T>
  Result<SnapshotRegistration> register_items(SnapshotKind kind, std::vector<T> items);

  std::deque<std::string> snapshot_order_;
  std::deque<std::string> operation_order_;
  std::unordered_map<SnapshotKind, SnapshotEntry, SnapshotKindHash> snapshots_;
  std::unordered_map<std::string, PreparedOperation> operations_;
  Clock clock_;
  RandomSource random_;
};

SnapshotRegistry new_snapshot_registry();

template <typename T>
Result<KeyedSelection<T>> SnapshotRegistry::assign_selection_keys(std::vector<T> items) const {
  KeyedSelection<T> out;
  out.keys.reserve(items.size());
  out.items.reserve(items.size());
  for (auto& item : items) {
    std::optional<std::string> key;
    for (int draw = 0; draw < kSelectionKeyDraws && !key; ++draw) {
      auto candidate = TRY(random_id());
      if (!out.items.contains(candidate)) key = std::move(candidate);
    }
    if (!key) return std::unexpected(user_error_new(errors::kSelectionKeyGenerationFailed));
    out.keys.push_back(*key);
    out.items.emplace(std::move(*key), std::move(item));
  }
  return out;
}

}  // namespace tidora
