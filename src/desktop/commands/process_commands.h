// The page's commands over the shared system-information reader: the optimisation scan, the
// full process list, the running applications, "is this bundle running" and a health reading.
// Each locks the parts of AppState it needs in the order reader, registry, database.
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.h"
#include "core/json_fwd.h"
#include "desktop/app_state.h"
#include "engine/process/process_scan.h"
#include "engine/apps/running_apps.h"

namespace tidora {

// The full scan without protected or whitelisted rows, registered as the full-scan snapshot:
// {"snapshot_id", "expires_at_ms", "value": {"health", "processes", "scanned_at_ms"}}.
Result<Json> scan_all_command(AppState& state, const ProcessScanServices& services = system_process_scan_services());

// Every process of the user with its ports, most memory first, protected names and whitelisted
// ones marked, registered as the process-list snapshot. `asked`: when the call came in; a
// reading of the process table that was under way then may answer it (ReadingShare).
Result<Json> list_all_processes_command(AppState& state,
                                        const ProcessScanServices& services = system_process_scan_services(),
                                        std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now());

// The running applications with their children marked and counted, registered as the
// running-applications snapshot; `asked` as above.
Result<Json> list_applications_command(AppState& state,
                                       const RunningAppsServices& services = system_running_apps_services(),
                                       std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now());

Result<bool> check_app_running_command(AppState& state, std::string_view bundle_path);

// One SystemHealth reading taken with the shared reader.
Result<Json> get_system_health_command(AppState& state);

}  // namespace tidora
