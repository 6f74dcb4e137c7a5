/*
 * Connects each scan's result to the snapshot registry. The result is registered as a keyed
 * snapshot, and the selection keys the registry returns are written back into the result's items
 * in registration order. The result is then wrapped in an envelope carrying the snapshot id and
 * expiry. The functions given a SnapshotRegistry& run while the caller holds its lock; those given
 * a Guarded<SnapshotRegistry> do their slow work unlocked and lock only to register. The residue
 * batch works in three steps: it resolves keys under the lock, scans on the blocking pool without
 * the lock, then relocks to re-check and register.
 */
#include "engine/operation/snapshots.h"

#include <exception>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/json.h"
#include "core/unicode.h"
#include "engine/apps/residue_scan.h"
#include "engine/cache/cache_scan.h"
#include "platform/process_table.h"

namespace tidora {
namespace {

// Phase one of the leftover scan, under the registry lock: the applications behind the keys.
Result<std::vector<ResidueAppInput>> resolve_residue_inputs(SnapshotRegistry& registry,
                                                            const std::string& snapshot_id,
                                                            const std::vector<std::string>& app_keys) {
  // Empty lists, blank keys and repeated keys are refused here, before any snapshot is looked up;
  // the tests show "selection_empty" for the first two and "selection_duplicated" for the last.
  TRY(require_selection(TRY(check_selection_keys(app_keys))));
  // An unknown id, or one whose expiry has been reached, fails here as a stale snapshot.
  const SnapshotEntry* entry = TRY(registry.live_snapshot(snapshot_id, SnapshotKind::InstalledApps));
  // The kind can match while the payload holds another item type; a null result means the stored
  // variant is not installed-application entries.
  const auto* apps = std::get_if<KeyedItems<InstalledAppEntry>>(&entry->payload);
  if (apps == nullptr) return std::unexpected(user_error_new(errors::kSnapshotPayloadMismatch));
  std::vector<ResidueAppInput> inputs;
  inputs.reserve(app_keys.size());
  // Inputs keep the order of app_keys, which later fixes the order of the reply's list; one
  // unknown key refuses the whole batch.
  for (const auto& key : app_keys) {
    const auto it = apps->find(key);
    if (it == apps->end()) return std::unexpected(user_error_new(errors::kSelectionMissing));
    inputs.push_back({key, it->second});
  }
  return inputs;
}

// Phase three, under the registry lock: tie the leftovers to live application keys, re-check
// their scope and register them; the keys go back into the items.
Result<Json> register_residues(SnapshotRegistry& registry, std::vector<AppResidue> results) {
  // Without this check, an empty vector would go on to register an empty residue snapshot.
  if (results.empty()) return std::unexpected(user_error_new(codes::kResidueBatchEmpty, "残留批次不能为空"));

  std::vector<ResidueSnapshotEntry> entries;
  std::optional<std::unordered_map<std::string, std::string>> index;
  for (const auto& result : results) {
    // Checked for every result, including those with no items, so the continue below never lets a
    // blank key through.
    if (trim_unicode(result.app_key).empty()) {
      return std::unexpected(user_error_new(codes::kResidueBatchMissingAppKey, "残留批次缺少应用选择项"));
    }
    // Applications with nothing found add no entries and need no key check, but they still appear
    // in the reply's list.
    if (result.items.empty()) continue;
    // The key index is fetched lazily, once, and only when some result has items to register.
    if (!index) index = TRY(registry.installed_app_key_index());
    if (!index->contains(result.app_key)) return std::unexpected(user_error_new(errors::kResidueUnknownAppKey));
    for (const auto& item : result.items) {
      // Entries are pushed in result order, then item order; the key hand-back below walks exactly
      // the same order.
      entries.push_back({result.app_key, item.path, item.category, item.size_bytes, item.pin});
    }
  }

  // Every path again, with the scope of the application as the live snapshot names it.
  if (!entries.empty()) {
    // Each entry's key is looked up again, and its path is checked against a scope built from the
    // value the index holds for that key.
    const auto fresh = TRY(registry.installed_app_key_index());
    std::unordered_map<std::string, ResidueScope> scopes;
    for (const auto& entry : entries) {
      const auto app = fresh.find(entry.app_key);
      if (app == fresh.end()) return std::unexpected(user_error_new(errors::kResidueUnknownAppKey));
      auto scope = scopes.find(app->second);
      // Scopes are cached per index value, so many paths of one application build their scope only
      // once.
      if (scope == scopes.end()) scope = scopes.emplace(app->second, build_residue_scope(app->second)).first;
      // One path out of scope fails the batch before anything is registered.
      TRY_VOID(check_residue_in_scope(entry.path, scope->second));
    }
  }

  // Registration runs even with no entries, so a batch in which no application has leftovers still
  // gets a live snapshot id.
  const auto registration = TRY(registry.register_keyed_snapshot(SnapshotKind::Residues, std::move(entries)));
  std::size_t next = 0;
  for (auto& result : results) {
    for (auto& item : result.items) {
      // More items than returned keys: stop before reading past the end of keys.
      if (next >= registration.keys.size()) {
        return std::unexpected(user_error_new(codes::kInternal, "残留选择 key 数量与快照不一致"));
      }
      item.selection_key = registration.keys[next++];
    }
  }
  // Fewer items than keys; with 3 entries registered and 3 keys returned, next ends at 3 and
  // passes.
  if (next != registration.keys.size()) {
    return std::unexpected(user_error_new(codes::kResidueSelectionCountMismatch, "残留选择 key 数量与快照不一致"));
  }

  // Read after registering, so this is the expiry of the snapshot just created.
  const auto expires_at_ms = TRY(registry.current_snapshot_expiry(SnapshotKind::Residues));
  Json value = Json::array();
  for (const auto& result : results) value.push_back(app_residue_to_json(result));
  return snapshot_envelope(registration.snapshot_id, expires_at_ms, std::move(value));
}

// The reason appears both in the message and as the "reason" parameter.
UserError residue_scan_failed(const std::string& reason) {
  return user_error_with_param(codes::kResidueScanFailed, "扫描残留失败: " + reason, "reason", reason);
}

}  // namespace

Result<CacheSnapshotReply> register_cache_snapshot(SnapshotRegistry& registry, const CacheScanResult& result) {
  // Items are registered in order, and keys[i] belongs to items[i].
  auto registration = TRY(registry.register_snapshot(SnapshotKind::Cache, result.items));
  // Checked before keys[i] is indexed in the loop below.
  if (registration.keys.size() != result.items.size()) {
    return std::unexpected(user_error_new(codes::kCacheSelectionCountMismatch, "缓存选择 key 数量与快照不一致"));
  }
  CacheSnapshotReply reply;
  reply.snapshot_id = std::move(registration.snapshot_id);
  reply.items.reserve(result.items.size());
  for (std::size_t i = 0; i < result.items.size(); ++i) {
    reply.items.push_back({std::move(registration.keys[i]), result.items[i]});
  }
  reply.total_bytes = result.total_bytes;
  reply.scanned_at_ms = result.scanned_at_ms;
  // Read after registration, so the reply carries the new snapshot's expiry.
  reply.expires_at_ms = TRY(registry.current_snapshot_expiry(SnapshotKind::Cache));
  return reply;
}

Json cache_snapshot_reply_to_json(const CacheSnapshotReply& reply) {
  Json items = Json::array();
  for (const auto& view : reply.items) items.push_back(cache_item_view_to_json(view));
  Json value = Json::object();
  value["items"] = std::move(items);
  value["total_bytes"] = reply.total_bytes;
  value["scanned_at_ms"] = reply.scanned_at_ms;
  return snapshot_envelope(reply.snapshot_id, reply.expires_at_ms, std::move(value));
}

Result<Json> register_installed_apps(SnapshotRegistry& registry, std::vector<InstalledApp> apps) {
  std::vector<InstalledAppEntry> entries;
  entries.reserve(apps.size());
  // Entries are converted in list order, so keys[i] belongs to apps[i].
  for (const auto& app : apps) entries.push_back(installed_app_entry_of(app));
  auto registration = TRY(registry.register_keyed_snapshot(SnapshotKind::InstalledApps, std::move(entries)));

  // Residue entries name application keys of the list being replaced, so any residue snapshot is
  // removed once a new list is registered.
  if (auto residues = registry.snapshots().find(SnapshotKind::Residues); residues != registry.snapshots().end()) {
    // The id is copied out first, so the argument does not refer into the entry being removed.
    const std::string residue_id = residues->second.id;
    registry.remove_snapshot(SnapshotKind::Residues, residue_id);
  }

  // This check comes after the registration and the residue removal, so both stand when it fails.
  if (registration.keys.size() != apps.size()) {
    return std::unexpected(user_error_new(codes::kAppSelectionCountMismatch, "应用选择 key 数量与快照不一致"));
  }
  for (std::size_t i = 0; i < apps.size(); ++i) apps[i].selection_key = std::move(registration.keys[i]);

  const auto expires_at_ms = TRY(registry.current_snapshot_expiry(SnapshotKind::InstalledApps));
  Json value = Json::array();
  for (const auto& app : apps) value.push_back(installed_app_to_json(app));
  return snapshot_envelope(std::move(registration.snapshot_id), expires_at_ms, std::move(value));
}

Result<Json> scan_installed_apps(ProcessTable& table, Guarded<SnapshotRegistry>& registry,
                                 const InstalledAppsSetup& setup) {
  // The table is refreshed before listing, so the running flags reflect the current processes.
  table.refresh();
  auto apps = list_installed_apps(table, setup);
  // Listing happens without the registry lock; a poisoned lock is returned here as the error.
  auto locked = TRY(registry.lock());
  return register_installed_apps(*locked, std::move(apps));
}

Result<Json> scan_app_residues_batch(Guarded<SnapshotRegistry>& registry, Runtime& runtime, ScanProgressSink* sink,
                                     const std::string& app_snapshot_id, const std::vector<std::string>& app_keys) {
  std::vector<ResidueAppInput> inputs;
  std::vector<InstalledAppEntry> listed;
  {
    // This guard ends with the block, so the scan below runs unlocked.
    auto guard = TRY(registry.lock());
    inputs = TRY(resolve_residue_inputs(*guard, app_snapshot_id, app_keys));
    // Every listed application: a folder that another one also goes by is nobody's leftover.
    const SnapshotEntry* entry = TRY(guard->live_snapshot(app_snapshot_id, SnapshotKind::InstalledApps));
    if (const auto* apps = std::get_if<KeyedItems<InstalledAppEntry>>(&entry->payload)) {
      // Copies every entry, so the scan never reads the registry after the lock is released.
      for (const auto& [key, app] : *apps) listed.push_back(app);
    }
  }

  std::vector<AppResidue> results;
  try {
    // The lambda captures inputs and listed by reference; get() waits for the task to end before
    // they go out of scope, and rethrows whatever the task threw.
    results = runtime.spawn_blocking([&inputs, &listed, sink] {
                       return residue_batch_scan_task(inputs, sink, user_home_dir(), listed);
                     }).get();
  } catch (const std::exception& e) {
    return std::unexpected(residue_scan_failed(e.what()));
  } catch (...) {
    return std::unexpected(residue_scan_failed("unknown failure"));
  }

  // This is a second lock hold. Meanwhile a rescan of installed applications may have replaced
  // every key, and register_residues then reports an unknown application key.
  auto guard = TRY(registry.lock());
  return register_residues(*guard, std::move(results));
}

Result<std::string> take_docker_selection_key(std::deque<std::string>& remaining, std::string_view label) {
  if (remaining.empty()) {
    return std::unexpected(user_error_with_param(codes::kDockerSelectionCountMismatch,
                                                 std::string(label) + " 选择 key 数量与快照不一致", "label",
                                                 label));
  }
  // Takes keys from the front, in the order the registry returned them.
  std::string key = std::move(remaining.front());
  remaining.pop_front();
  return key;
}

Result<Json> docker_inventory_envelope(SnapshotRegistry& registry, DockerInventory inventory) {
  // Targets come in image, container, volume order; the test's golden envelope shows draws 1–5 on
  // images, 6–7 on containers and 8–11 on volumes.
  auto registration =
      TRY(registry.register_keyed_snapshot(SnapshotKind::Docker, docker_targets_from_inventory(inventory)));
  std::deque<std::string> keys(std::make_move_iterator(registration.keys.begin()),
                               std::make_move_iterator(registration.keys.end()));
  // Keys are handed back in the same image, container, volume order; running out stops at the
  // first entry left without a key.
  for (auto& i : inventory.images) i.selection_key = TRY(take_docker_selection_key(keys, "Docker 镜像"));
  for (auto& c : inventory.containers) c.selection_key = TRY(take_docker_selection_key(keys, "Docker 容器"));
  for (auto& v : inventory.volumes) v.selection_key = TRY(take_docker_selection_key(keys, "Docker 卷"));
  // More keys than entries also counts as a mismatch.
  if (!keys.empty()) {
    return std::unexpected(user_error_new(codes::kDockerSelectionCountMismatch, "Docker 选择 key 数量与快照不一致"));
  }
  const auto expires_at_ms = TRY(registry.current_snapshot_expiry(SnapshotKind::Docker));
  return snapshot_envelope(std::move(registration.snapshot_id), expires_at_ms,
                           docker_inventory_to_json(inventory));
}

Result<Json> docker_inventory_reply(Guarded<SnapshotRegistry>& registry, const DockerTool& tool) {
  // The docker calls run before locking, so a slow daemon never holds up the registry; a
  // collection error returns without ever taking the lock.
  auto inventory = TRY(collect_docker_inventory(tool));
  auto guard = TRY(registry.lock());
  return docker_inventory_envelope(*guard, std::move(inventory));
}

}  // namespace tidora
