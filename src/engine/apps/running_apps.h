// The user's running applications: processes grouped by the ".app" bundle that holds their
// executable, each group with its process tree, sums, ports and protection marks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json_fwd.h"
#include "engine/apps/app_bundles.h"
#include "engine/apps/app_types.h"
#include "engine/apps/desktop_apps.h"
#include "engine/process/process_ports.h"
#include "platform/process_table.h"

namespace tidora {

struct SystemReader;

// Pause between the two reads of the table, over which CPU usage is measured.
inline constexpr std::chrono::milliseconds kAppListPause{150};

// What the listing uses beyond the reader; tests replace single pieces.
struct RunningAppsServices {
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<std::uint64_t()> now_secs;  // wall clock, seconds since the epoch
  PortLookup ports;
  AppBundleReader bundles;
  std::uint32_t self_pid = 0;  // the running program, as in own_process_tree
  // The desktop's programs (entries and AppImages), their icons, and the entry named in the
  // environment of one of the user's processes; empty functions: bundles only.
  std::function<std::vector<DesktopApp>()> desktop_apps;
  std::function<std::optional<std::string>(const DesktopApp&)> desktop_icon;
  std::function<std::optional<std::string>(std::uint32_t pid)> launched_entry;
};
// Sleeps, reads the wall clock, runs lsof, reads bundles with the product's helpers and finds
// the desktop's programs where the environment places them.
RunningAppsServices system_running_apps_services();

// The group of one bundle: processes of the table, in table order.
using ProcessGroup = std::vector<const ProcessInfo*>;

// Everything build_child_tree reads while it walks one group.
struct ChildTreeContext {
  std::unordered_map<std::uint32_t, const ProcessInfo*> members;        // pid → process
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;  // parent → ascending pids
  std::unordered_set<std::uint32_t> parents;  // of the whole table
  std::uint32_t main_pid = 0;
  std::uint64_t now_secs = 0;
  std::unordered_set<std::uint32_t> own;  // the running program's tree: protected names
};
ChildTreeContext child_tree_context(const ProcessTable& table, const ProcessGroup& group, std::uint32_t main_pid,
                                    std::uint64_t now_secs, std::uint32_t self_pid = 0);

// Appends the record of `pid` (when it belongs to the group) and then, depth first, those of its
// children in ascending pid order. A pid already visited is skipped, so cycles end.
void build_child_tree(std::uint32_t pid, std::uint64_t depth, const ChildTreeContext& context,
                      std::vector<RunningAppChild>& out, std::unordered_set<std::uint32_t>& visited);

// The main process of a bundle's group: shortest executable path (none counts as longest), then
// lowest pid.
const ProcessInfo* main_process_of(const ProcessGroup& group);
// The main process of a desktop program's group: the root of the group (its parent is no
// member), the earliest started of several roots, then the lowest pid.
const ProcessInfo* root_process_of(const ProcessGroup& group);

// Which desktop program each of `processes` belongs to (an index into `apps`), or none: the
// program whose own executable it runs or whose launch started it (desktop_app_runs), else the
// program of its nearest ancestor among `processes`. A process that `claimed` gives to something
// else (a bundle) is none, and so are its descendants through it. `launched(i)` is
// launched_desktop_entry of process i, asked only when the executable tells nothing.
using DesktopOwners = std::vector<std::optional<std::size_t>>;
DesktopOwners desktop_process_owners(std::span<const AppProcessMatch> apps, const ProcessGroup& processes,
                                     const std::function<bool(std::size_t)>& claimed,
                                     const std::function<std::optional<std::string>(std::size_t)>& launched);

// The application of one group without ports, whitelist marks or selection keys; none when
// the group is empty.
std::optional<RunningApp> build_running_app(const ProcessTable& table, const std::string& bundle_path,
                                            const ProcessGroup& group, const RunningAppsServices& services,
                                            bool desktop = false);

// The effective user's running applications, most memory first, with ports: processes grouped
// by the ".app" bundle that holds their executable, else by the desktop program they belong to
// (desktop_process_owners). The caller holds the reader; `asked` is when the list was asked for
// (ReadingShare). Never fails.
std::vector<RunningApp> list_running_apps(SystemReader& reader,
                                          const RunningAppsServices& services = system_running_apps_services(),
                                          std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now());

// Whether any process of any user runs an executable whose path text begins with
// `bundle_path` (bytewise, no separator required); for a desktop entry or an AppImage, whether
// desktop_app_is_running says so. Refreshes the table's processes.
bool check_app_running(ProcessTable& table, std::string_view bundle_path);

Json running_app_child_to_json(const RunningAppChild& child);
Json running_app_to_json(const RunningApp& app);

}  // namespace tidora
