/*
 * Implements the page's process commands over AppState. Each command locks the shared system
 * reader and reads the whitelist from the database. The three list commands then lock the snapshot
 * registry, filter or mark their rows by the whitelist, and register them as a snapshot whose id
 * and expiry go into the reply. The full process list releases the reader before marking and
 * registering; the scan and the applications list keep it until they return. The running check and
 * the health reading use only the reader.
 */
#include "desktop/commands/process_commands.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/json.h"
#include "engine/process/process_protection.h"
#include "engine/system_health.h"

namespace tidora {

Result<Json> scan_all_command(AppState& state, const ProcessScanServices& services) {
  // TRY returns the lock's error at once (for a poisoned lock, the poisoned-lock error). The guard
  // keeps the reader held until the function returns.
  auto reader = TRY(state.system->lock());
  ProcessScan scan = scan_processes(*reader, services);
  const auto whitelist = ProcessWhitelist::read(*state.db);
  auto registry = TRY(state.registry.lock());
  // Filtering happens after the scan, by the row's short name. Only the rows left are registered,
  // so an empty list still gets a snapshot.
  std::erase_if(scan.processes, [&](const ProcessRow& row) { return whitelist.protects(row.name); });
  const auto registration = TRY(registry->register_process_snapshot(scan.processes));
  return registry->process_snapshot_reply(registration.snapshot_id, process_scan_to_json(scan));
}

Result<Json> list_all_processes_command(AppState& state, const ProcessScanServices& services,
                                        std::chrono::steady_clock::time_point asked) {
  std::vector<ProcessListEntry> entries;
  {
    auto reader = TRY(state.system->lock());
    entries = list_user_processes(*reader, services, asked);
    // All pids are gathered so the ports come from one lookup. An entry whose pid has no ports
    // keeps its default value.
    std::vector<std::uint32_t> pids;
    pids.reserve(entries.size());
    for (const auto& entry : entries) pids.push_back(entry.pid);
    PortsByPid ports = ports_of_reading(*reader, services.ports, pids);
    for (auto& entry : entries) {
      if (auto it = ports.find(entry.pid); it != ports.end()) entry.ports = it->second;
    }
    // Sorts by most memory first. stable_sort keeps the order from list_user_processes among equal
    // memory figures.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ProcessListEntry& a, const ProcessListEntry& b) { return a.memory_mb > b.memory_mb; });
  }
  // The reader is free again: another scan may start while this one marks and registers.
  // Protected names count as whitelisted too.
  const auto whitelist = ProcessWhitelist::read(*state.db);
  auto registry = TRY(state.registry.lock());
  for (auto& entry : entries) {
    // Matches the whitelist on full_name, where the scan uses the short name.
    mark_whitelisted(entry.is_protected, entry.protected_reason_key, entry.whitelisted,
                     whitelist.protects(entry.full_name));
  }
  // Registers first, then reads the expiry of the current process-list snapshot for the envelope.
  const auto registration = TRY(registry->register_process_list_snapshot(entries));
  const auto expires = TRY(registry->current_snapshot_expiry(SnapshotKind::ProcessList));
  Json value = Json::array();
  for (const auto& entry : entries) value.push_back(process_list_entry_to_json(entry));
  return snapshot_envelope(registration.snapshot_id, expires, std::move(value));
}

Result<Json> list_applications_command(AppState& state, const RunningAppsServices& services,
                                       std::chrono::steady_clock::time_point asked) {
  auto reader = TRY(state.system->lock());
  std::vector<RunningApp> apps = list_running_apps(*reader, services, asked);
  const auto whitelist = ProcessWhitelist::read(*state.db);
  auto registry = TRY(state.registry.lock());
  for (auto& app : apps) {
    // Both counts are reset before recounting, so figures already set by list_running_apps are not
    // added to.
    app.protected_process_count = 0;
    app.whitelisted_process_count = 0;
    for (auto& child : app.children) {
      mark_whitelisted(child.is_protected, child.protected_reason_key, child.whitelisted,
                       whitelist.protects(child.name));
      if (child.is_protected) ++app.protected_process_count;
      if (child.whitelisted) ++app.whitelisted_process_count;
    }
  }
  // Unlike the full list, the reader stays held through registration, until the function returns.
  const auto registration = TRY(registry->register_app_snapshot(apps));
  const auto expires = TRY(registry->current_snapshot_expiry(SnapshotKind::RunningApps));
  Json value = Json::array();
  for (const auto& app : apps) value.push_back(running_app_to_json(app));
  return snapshot_envelope(registration.snapshot_id, expires, std::move(value));
}

Result<bool> check_app_running_command(AppState& state, std::string_view bundle_path) {
  auto reader = TRY(state.system->lock());
  reader->share.forget();  // the table's CPU figures no longer cover a pause
  return check_app_running(*reader->processes, bundle_path);
}

// Holds the reader only for the one health reading and its serialisation.
Result<Json> get_system_health_command(AppState& state) {
  auto reader = TRY(state.system->lock());
  return serialize_system_health(read_system_health(*reader->system));
}

}  // namespace tidora
