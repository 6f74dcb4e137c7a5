// Application records: installed bundles, their leftovers and running applications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/process/process_types.h"
#include "engine/text_params.h"
#include "platform/pinned_fs.h"

namespace tidora {

// Where an installed application was found: a ".app" bundle, a desktop entry, or an AppImage
// without an entry.
enum class AppSource { Bundle, DesktopEntry, AppImage };

// What tells the processes of a program found through a desktop entry or as an AppImage.
struct AppProcessMatch {
  std::string entry;                   // the entry's path; empty for an AppImage without one
  std::optional<std::string> payload;  // the program inside the home, a file or a folder
  bool payload_is_dir = false;
  std::optional<std::string> program;  // a system program, resolved, links followed
};

// An installed application bundle as the uninstaller lists it.
struct InstalledApp {
  std::string bundle_path;
  std::string name;  // never empty
  std::string bundle_id;  // empty when the bundle has none
  std::optional<std::string> icon_base64;
  std::uint64_t bundle_size_bytes = 0;
  bool is_system = false;
  bool is_running = false;
  std::uint64_t estimated_residue_bytes = 0;  // the residue scan measures leftovers
  std::string selection_key;  // filled at registration
  std::optional<PinnedPath> pin;  // the bundle in its folder as the scan found it; never sent
  AppSource source = AppSource::Bundle;
  // A desktop entry's program inside the home (an AppImage, a program file or its folder),
  // moved with the entry; never sent.
  std::optional<std::string> payload;
  std::optional<PinnedPath> payload_pin;
  std::optional<AppProcessMatch> match;  // desktop programs only; never sent
};

// What the installed-applications snapshot keeps per application.
struct InstalledAppEntry {
  std::string bundle_path;
  std::string name;
  std::string bundle_id;
  std::uint64_t bundle_size_bytes = 0;
  bool is_system = false;
  std::optional<PinnedPath> pin;  // what a move to the Trash acts on
  AppSource source = AppSource::Bundle;
  std::optional<std::string> payload;
  std::optional<PinnedPath> payload_pin;
};

// What the residue snapshot keeps per leftover path.
struct ResidueSnapshotEntry {
  std::string app_key;
  std::string path;  // as shown (invalid UTF-8 replaced)
  std::string category;
  std::uint64_t size_bytes = 0;
  std::optional<PinnedPath> pin;  // the exact leftover in its folder; what the move acts on
};

// One process of a running application, in its flattened depth-first tree.
struct RunningAppChild {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  std::string name;
  std::string exe;
  std::uint64_t start_time = 0;
  std::uint64_t start_ticks = 0;  // identity only; never sent
  double memory_mb = 0;
  float cpu_percent = 0;
  std::vector<std::uint16_t> ports;
  bool is_main = false;
  std::uint64_t depth = 0;
  bool is_protected = false;
  std::optional<std::string> protected_reason_key;
  TextParams protected_reason_params;
  bool whitelisted = false;
  std::string selection_key;  // filled at registration
};

// A running application with its process tree.
struct RunningApp {
  std::string bundle_path;
  std::string name;
  std::string bundle_id;
  std::optional<std::string> icon_base64;
  std::uint32_t main_pid = 0;
  std::vector<std::uint32_t> all_pids;
  std::vector<RunningAppChild> children;
  double memory_mb = 0;
  float cpu_percent = 0;
  std::uint64_t uptime_secs = 0;
  std::vector<std::uint16_t> ports;
  bool is_system = false;
  std::uint64_t protected_process_count = 0;
  std::uint64_t whitelisted_process_count = 0;
  std::string selection_key;  // filled at registration
};

inline InstalledAppEntry installed_app_entry_of(const InstalledApp& app) {
  return InstalledAppEntry{app.bundle_path, app.name,   app.bundle_id, app.bundle_size_bytes, app.is_system,
                           app.pin,         app.source, app.payload,   app.payload_pin};
}

inline ProcessTarget process_target_of(const RunningAppChild& child) {
  return ProcessTarget{child.name,         child.exe,         child.start_time, static_cast<std::int32_t>(child.pid),
                       child.is_protected, child.whitelisted, child.start_ticks};
}

// The termination entry an application plan carries.
inline AppTerminationEntry app_termination_entry_of(const RunningApp& app) {
  AppTerminationEntry entry{app.bundle_path, app.bundle_id, app.name, {}};
  entry.processes.reserve(app.children.size());
  for (const auto& child : app.children) entry.processes.push_back(process_target_of(child));
  return entry;
}

}  // namespace tidora
