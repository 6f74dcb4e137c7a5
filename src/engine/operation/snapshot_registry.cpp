/*
 * Keeps at most one snapshot per kind, each with a random id and an expiry, plus prepared
 * operations keyed by random ids that reference those snapshots. Removing or replacing a snapshot
 * drops every operation that lists it. Two insertion-order queues bound both maps, evicting the
 * oldest entry past kMaxSnapshots or kMaxOperations. Expired entries are purged lazily at the
 * start of most registering and lookup calls. Selection keys are random ids, and those drawn
 * through fresh_selection_key are unique within their snapshot.
 */
#include "engine/operation/snapshot_registry.h"

#include <algorithm>
#include <utility>

#include "core/clock.h"
#include "core/json.h"
#include "core/unicode.h"

namespace tidora {
namespace {

// The kind each payload variant belongs to, by variant index.
constexpr SnapshotKind kPayloadKinds[] = {SnapshotKind::Cache, SnapshotKind::ProcessList,
                                          SnapshotKind::InstalledApps, SnapshotKind::Residues,
                                          SnapshotKind::Docker};
// Keeps the table in step with the payload variant. Adding an alternative without a kind fails to
// compile.
static_assert(std::size(kPayloadKinds) == std::variant_size_v<SnapshotPayload>);

// Removes every copy of the id, not just the first.
void erase_all(std::deque<std::string>& queue, std::string_view id) {
  std::erase_if(queue, [&](const std::string& queued) { return queued == id; });
}

template <typename Row>
std::vector<ProcessTarget> targets_of(const std::vector<Row>& rows) {
  std::vector<ProcessTarget> targets;
  targets.reserve(rows.size());
  for (const auto& row : rows) targets.push_back(process_target_of(row));
  return targets;
}

template <typename Row>
void write_keys(std::vector<Row>& rows, const std::vector<std::string>& keys) {
  // Pairs keys to rows by position, up to the shorter of the two. Rows beyond the keys keep their
  // old selection_key.
  for (std::size_t i = 0; i < std::min(rows.size(), keys.size()); ++i) rows[i].selection_key = keys[i];
}

}  // namespace

Json snapshot_envelope(std::string snapshot_id, std::uint64_t expires_at_ms, Json value) {
  Json out = Json::object();
  out["snapshot_id"] = std::move(snapshot_id);
  out["expires_at_ms"] = expires_at_ms;
  out["value"] = std::move(value);
  return out;
}

// Only emptiness is checked here. Blank or repeated keys are left to check_selection_keys.
Result<std::vector<std::string>> require_selection(std::vector<std::string> keys) {
  if (keys.empty()) return std::unexpected(user_error_new(errors::kSelectionEmpty));
  return keys;
}

// Keys are returned unchanged, in order. `seen` holds views into `keys`, which outlives the loop.
Result<std::vector<std::string>> check_selection_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  std::unordered_set<std::string_view> seen;
  for (const auto& key : keys) {
    // A key that is empty or only whitespace is refused as an empty selection. For example, {"a",
    // " a"} passes, {" "} fails as empty, and {"a", "a"} fails as duplicated.
    if (trim_unicode(key).empty()) return std::unexpected(user_error_new(errors::kSelectionEmpty));
    // Untrimmed: a key with a stray blank is simply a different (and later unknown) key.
    if (!seen.insert(key).second) return std::unexpected(user_error_new(errors::kSelectionDuplicated));
    out.push_back(key);
  }
  return out;
}

void order_queue_push(std::deque<std::string>& queue, std::string id) {
  queue.push_back(std::move(id));
}

// A list of every process asks for one key per row: drawn from a pool, not a system call each.
SnapshotRegistry::SnapshotRegistry() : SnapshotRegistry(now_ms, pooled_random(system_random_bytes)) {}

// The clock and random source are injected so that tests can fix time and ids.
SnapshotRegistry::SnapshotRegistry(Clock clock, RandomSource random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

SnapshotRegistry new_snapshot_registry() { return SnapshotRegistry(); }

Result<std::string> SnapshotRegistry::random_id() const { return tidora::random_id(random_); }

// Stale ids are collected first because removal changes the maps being iterated. Snapshots go
// first, and removing them can already drop operations that referenced them. An entry expires when
// its expiry is at or before now.
void SnapshotRegistry::purge_expired_entries() {
  const std::uint64_t now = clock_();
  std::vector<std::pair<SnapshotKind, std::string>> stale;
  for (const auto& [kind, entry] : snapshots_) {
    if (entry.expires_at_ms <= now) stale.emplace_back(kind, entry.id);
  }
  for (const auto& [kind, id] : stale) remove_snapshot(kind, id);

  std::vector<std::string> expired;
  for (const auto& [id, op] : operations_) {
    if (op.expires_at_ms <= now) expired.push_back(id);
  }
  for (const auto& id : expired) remove_operation(id);
}

// Draws up to kSelectionKeyDraws times. A failing random source ends the attempt at once through
// TRY. If every draw collides with `used`, it reports key generation failure.
Result<std::string> SnapshotRegistry::fresh_selection_key(
    const std::unordered_set<std::string>& used) const {
  for (int draw = 0; draw < kSelectionKeyDraws; ++draw) {
    auto key = TRY(random_id());
    if (!used.contains(key)) return key;
  }
  return std::unexpected(user_error_new(errors::kSelectionKeyGenerationFailed));
}

// Replacing a kind's snapshot first removes the old one, together with its operations and queue
// place. The new id is then queued last, and the limit check may evict the oldest snapshot.
void SnapshotRegistry::insert_snapshot(SnapshotKind kind, std::string id, StoredPayload payload,
                                       std::uint64_t expires_at_ms) {
  if (auto it = snapshots_.find(kind); it != snapshots_.end()) {
    const std::string old_id = it->second.id;
    remove_snapshot(kind, old_id);
  }
  snapshots_.insert_or_assign(kind, SnapshotEntry{std::move(payload), id, expires_at_ms});
  order_queue_push(snapshot_order_, std::move(id));
  enforce_registry_limits();
}

// The map entry is erased only when the stored id for that kind matches. The queue cleanup and
// operation dropping run for the id either way.
void SnapshotRegistry::remove_snapshot(SnapshotKind kind, std::string_view id) {
  // `id` may point into the entry being erased.
  const std::string owned(id);
  if (auto it = snapshots_.find(kind); it != snapshots_.end() && it->second.id == owned) {
    snapshots_.erase(it);
  }
  erase_all(snapshot_order_, owned);

  // Any operation naming this snapshot is dropped with it, and its queue place too.
  std::vector<std::string> planned;
  for (const auto& [op_id, op] : operations_) {
    if (std::ranges::find(op.snapshot_ids, owned) != op.snapshot_ids.end()) planned.push_back(op_id);
  }
  for (const auto& op_id : planned) {
    operations_.erase(op_id);
    erase_all(operation_order_, op_id);
  }
}

Result<SnapshotRegistration> SnapshotRegistry::register_snapshot(SnapshotKind kind,
                                                                 SnapshotPayload payload) {
  // Alternatives 2–4 (installed apps, residues, Docker) are refused here with the dedicated-entry
  // code. Only alternatives 0 and 1 reach the keyed path.
  switch (payload.index()) {
    case 2:
      return std::unexpected(user_error_new(codes::kSnapshotDedicatedEntryRequired,
                                            "已安装应用快照必须使用专用注册接口"));
    case 3:
      return std::unexpected(
          user_error_new(codes::kSnapshotDedicatedEntryRequired, "残留快照必须使用专用注册接口"));
    case 4:
      return std::unexpected(user_error_new(codes::kSnapshotDedicatedEntryRequired,
                                            "Docker 快照必须使用专用注册接口"));
    default:
      return register_keyed_snapshot(kind, std::move(payload));
  }
}

template <typename T>
Result<SnapshotRegistration> SnapshotRegistry::register_items(SnapshotKind kind,
                                                              std::vector<T> items) {
  // The id and keys are drawn before anything is stored, so a failed draw leaves the registry
  // unchanged.
  auto id = TRY(random_id());
  auto selection = TRY(assign_selection_keys(std::move(items)));
  // Saturating addition keeps a clock near the 64-bit limit from wrapping the expiry below now.
  const std::uint64_t expires = saturating_add(clock_(), kSnapshotLifetimeMs);
  insert_snapshot(kind, id, StoredPayload(std::move(selection.items)), expires);
  return SnapshotRegistration{std::move(id), std::move(selection.keys)};
}

Result<SnapshotRegistration> SnapshotRegistry::register_keyed_snapshot(SnapshotKind kind,
                                                                       SnapshotPayload payload) {
  purge_expired_entries();
  // The payload's own kind must match the requested kind. For example, a vector of CacheItem at
  // index 0 passes only with SnapshotKind::Cache.
  if (kPayloadKinds[payload.index()] != kind) return std::unexpected(user_error_new(errors::kSnapshotPayloadMismatch));
  return std::visit(
      [&](auto&& items) { return register_items(kind, std::move(items)); }, std::move(payload));
}

// Registers through register_snapshot as a ProcessList snapshot, then writes each key back into
// its row by position.
Result<SnapshotRegistration> SnapshotRegistry::register_process_list_snapshot(
    std::vector<ProcessListEntry>& rows) {
  auto registration = TRY(register_snapshot(SnapshotKind::ProcessList, targets_of(rows)));
  write_keys(rows, registration.keys);
  return registration;
}

Result<SnapshotRegistration> SnapshotRegistry::register_process_snapshot(
    std::vector<ProcessRow>& rows) {
  auto targets = targets_of(rows);
  purge_expired_entries();
  // Calls register_items directly under the ProcessScan kind, skipping both register_snapshot's
  // refusal and the payload-kind check.
  auto registration = TRY(register_items(SnapshotKind::ProcessScan, std::move(targets)));
  write_keys(rows, registration.keys);
  return registration;
}

// The expiry is taken from the current ProcessScan snapshot, not looked up by snapshot_id. It
// fails as stale if that snapshot is missing or expired.
Result<Json> SnapshotRegistry::process_snapshot_reply(std::string snapshot_id, Json result) const {
  const auto expires = TRY(current_snapshot_expiry(SnapshotKind::ProcessScan));
  return snapshot_envelope(std::move(snapshot_id), expires, std::move(result));
}

Result<AppSnapshotRegistration> SnapshotRegistry::register_app_snapshot(
    std::vector<RunningApp>& apps) {
  std::vector<AppTerminationEntry> entries;
  entries.reserve(apps.size());
  for (const auto& app : apps) entries.push_back(app_termination_entry_of(app));

  purge_expired_entries();
  auto id = TRY(random_id());

  // One key space for applications and children alike.
  std::unordered_set<std::string> used;
  // App keys are drawn before any child key, all from the same `used` set, so no app key can equal
  // a child key.
  std::vector<std::string> app_keys;
  app_keys.reserve(apps.size());
  for (std::size_t i = 0; i < apps.size(); ++i) {
    auto key = TRY(fresh_selection_key(used));
    used.insert(key);
    app_keys.push_back(std::move(key));
  }
  std::vector<AppChildKey> child_keys;
  // Children are visited app by app, in order. For apps A with two children and B with one,
  // child_keys holds A's two records, then B's one.
  for (std::size_t i = 0; i < apps.size(); ++i) {
    for (const auto& child : apps[i].children) {
      auto key = TRY(fresh_selection_key(used));
      used.insert(key);
      child_keys.push_back(AppChildKey{app_keys[i], std::move(key), child.pid});
    }
  }

  // The stored payload maps each app key to its termination entry.
  KeyedItems<AppTerminationEntry> stored;
  stored.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) stored.emplace(app_keys[i], std::move(entries[i]));
  insert_snapshot(SnapshotKind::RunningApps, id, StoredPayload(std::move(stored)),
                  saturating_add(clock_(), kSnapshotLifetimeMs));

  // The snapshot stays registered even if writing the keys back fails.
  std::size_t next = 0;
  // This walk repeats the order used to build child_keys, with `next` advancing one record per
  // child. A count or ownership mismatch returns an error, while the snapshot stays registered.
  for (std::size_t i = 0; i < apps.size(); ++i) {
    apps[i].selection_key = app_keys[i];
    for (auto& child : apps[i].children) {
      if (next >= child_keys.size()) {
        return std::unexpected(user_error_new(codes::kAppChildSelectionMismatch,
                                              "子进程选择 key 数量与快照不一致"));
      }
      const auto& record = child_keys[next++];
      if (record.app_key != app_keys[i] || record.pid != child.pid) {
        return std::unexpected(
            user_error_new(codes::kAppChildSelectionMismatch, "子进程选择 key 不属于该应用"));
      }
      child.selection_key = record.child_key;
    }
  }
  return AppSnapshotRegistration{std::move(id), std::move(app_keys), std::move(child_keys)};
}

// Const, so there is no purge. Expiry is compared against the clock directly, with an expiry at or
// before now counting as stale.
Result<std::uint64_t> SnapshotRegistry::current_snapshot_expiry(SnapshotKind kind) const {
  auto it = snapshots_.find(kind);
  if (it == snapshots_.end() || clock_() >= it->second.expires_at_ms) {
    return std::unexpected(user_error_new(errors::kSnapshotStale));
  }
  return it->second.expires_at_ms;
}

// The entry is purged if expired and then looked up by kind and id. The expiry check repeats
// against a fresh clock reading.
Result<const SnapshotEntry*> SnapshotRegistry::live_snapshot(std::string_view id, SnapshotKind kind) {
  purge_expired_entries();
  const auto* entry = TRY(get_snapshot(id, kind));
  if (clock_() >= entry->expires_at_ms) return std::unexpected(user_error_new(errors::kSnapshotStale));
  return entry;
}

// Searches across every kind, using the caller's `now` so that it agrees with the other checks
// made at that time.
bool SnapshotRegistry::holds_live_snapshot(std::string_view id, std::uint64_t now) const {
  return std::ranges::any_of(snapshots_, [&](const auto& kind_entry) {
    return kind_entry.second.id == id && now < kind_entry.second.expires_at_ms;
  });
}

// The stored snapshot for `kind` must carry exactly this id. An older id of that kind reads as
// stale.
Result<const SnapshotEntry*> SnapshotRegistry::get_snapshot(std::string_view id,
                                                            SnapshotKind kind) const {
  auto it = snapshots_.find(kind);
  if (it == snapshots_.end() || it->second.id != id) return std::unexpected(user_error_new(errors::kSnapshotStale));
  return &it->second;
}

// Maps each installed-app selection key to its bundle_id. A missing snapshot, or one with another
// payload type, is reported as an unknown app key.
Result<std::unordered_map<std::string, std::string>> SnapshotRegistry::installed_app_key_index()
    const {
  auto it = snapshots_.find(SnapshotKind::InstalledApps);
  const auto* apps = it == snapshots_.end()
                         ? nullptr
                         : std::get_if<KeyedItems<InstalledAppEntry>>(&it->second.payload);
  if (apps == nullptr) return std::unexpected(user_error_new(errors::kResidueUnknownAppKey));
  std::unordered_map<std::string, std::string> index;
  index.reserve(apps->size());
  for (const auto& [key, app] : *apps) index.emplace(key, app.bundle_id);
  return index;
}

// insert_or_assign reports false when it replaces an entry. The old queue place is then erased
// before the id is queued again at the back.
void SnapshotRegistry::store_operation(std::string id, PreparedOperation operation) {
  // A replaced operation keeps one place in the queue, never two.
  if (!operations_.insert_or_assign(id, std::move(operation)).second) erase_all(operation_order_, id);
  order_queue_push(operation_order_, std::move(id));
  enforce_registry_limits();
}

// Created at the current clock reading and expiring one lifetime later, with saturation. Storing
// it may evict the oldest operation.
Result<StoredOperation> SnapshotRegistry::add_operation(std::string owner, std::vector<std::string> snapshot_ids,
                                                       std::shared_ptr<const OperationPlan> plan) {
  purge_expired_entries();
  auto id = TRY(random_id());
  const std::uint64_t now = clock_();
  PreparedOperation operation{std::move(owner), std::move(snapshot_ids), std::move(plan), now,
                              saturating_add(now, kSnapshotLifetimeMs)};
  StoredOperation stored{id, operation.expires_at_ms};
  store_operation(std::move(id), std::move(operation));
  return stored;
}

// Purges before looking up. The returned pointer is valid only until the registry is next changed.
const PreparedOperation* SnapshotRegistry::find_operation(std::string_view id) {
  purge_expired_entries();
  const auto it = operations_.find(std::string(id));
  return it == operations_.end() ? nullptr : &it->second;
}

// Moves the entry out and erases both the map entry and the queue entry. A missing id yields
// nullopt and changes nothing.
std::optional<PreparedOperation> SnapshotRegistry::take_operation_entry(std::string_view id) {
  auto it = operations_.find(std::string(id));
  if (it == operations_.end()) return std::nullopt;
  PreparedOperation op = std::move(it->second);
  operations_.erase(it);
  // The queue only orders what is stored: a taken id left in it would stay for the program's life.
  erase_all(operation_order_, id);
  return op;
}

// Used wherever an operation is discarded, so the map and the queue are always cleaned together.
void SnapshotRegistry::remove_operation(std::string_view id) { take_operation_entry(id); }

// Each loop pops the oldest queued id. An id whose snapshot is already gone is simply skipped. The
// empty-queue guard ends the loop if the queue runs out first.
void SnapshotRegistry::enforce_registry_limits() {
  while (snapshots_.size() > kMaxSnapshots && !snapshot_order_.empty()) {
    const std::string oldest = std::move(snapshot_order_.front());
    snapshot_order_.pop_front();
    // Snapshots are stored by kind, so the oldest id is found by scanning the entries. Removing it
    // also drops its operations.
    for (const auto& [kind, entry] : snapshots_) {
      if (entry.id == oldest) {
        remove_snapshot(kind, oldest);
        break;
      }
    }
  }
  // The oldest operations are evicted until the count is back within kMaxOperations.
  while (operations_.size() > kMaxOperations && !operation_order_.empty()) {
    const std::string oldest = std::move(operation_order_.front());
    operation_order_.pop_front();
    remove_operation(oldest);
  }
}

}  // namespace tidora
