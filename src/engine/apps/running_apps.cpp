/*
 * Lists the effective user's running applications by grouping process-table rows. A process whose
 * executable lies in a bundle joins that bundle's group. Otherwise desktop_process_owners may give
 * it to a desktop program through its executable, the entry it was launched from, or its nearest
 * owned ancestor. list_running_apps drives the pass: it takes a reading, groups the processes,
 * calls build_running_app for each group, then attaches listening ports and sorts by memory.
 * build_running_app picks a main process and lays out the child tree through child_tree_context
 * and build_child_tree, and the reader's launched map carries launch entries from one listing to
 * the next.
 */
#include "engine/apps/running_apps.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/json.h"
#include "core/unicode.h"
#include "engine/apps/installed_apps.h"
#include "engine/process/process_protection.h"
#include "engine/process/process_scan.h"

namespace tidora {
namespace {

// Mebibyte divisor: a row of 10 × 1048576 = 10485760 bytes reports exactly 10.0.
constexpr double kBytesPerMb = 1048576.0;

// A bundle path counts as system when it starts with any of these; the trailing slash keeps a path
// like "/Systemic/Notes.app" out.
constexpr std::string_view kSystemBundlePrefixes[] = {"/System/", "/Library/CoreServices/", "/usr/libexec/"};

// Plain division with no rounding: 1572864 bytes gives 1.5.
double memory_mb_of(std::uint64_t bytes) { return static_cast<double>(bytes) / kBytesPerMb; }

// Keeps the given order, so all_pids serialises in table order.
Json pids_json(const std::vector<std::uint32_t>& pids) {
  Json out = Json::array();
  for (auto pid : pids) out.push_back(pid);
  return out;
}

}  // namespace

// The desktop lambdas call system_desktop_app_places each time they run, so they see the places as
// they are when asked, not when the services were built.
RunningAppsServices system_running_apps_services() {
  RunningAppsServices s;
  s.pause = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  s.now_secs = epoch_secs_now;
  s.ports = [](std::span<const std::uint32_t> pids) { return listening_ports_by_pid(pids); };
  s.bundles = system_app_bundle_reader();
  // Read once here and kept for every listing made with these services.
  s.self_pid = program_process_id();
  s.desktop_apps = [] { return find_desktop_apps(system_desktop_app_places()); };
  s.desktop_icon = [](const DesktopApp& app) { return desktop_app_icon(app.icon, system_desktop_app_places()); };
  s.launched_entry = launched_desktop_entry;
  return s;
}

// Ranks by length of the lossy UTF-8 path, then pid: "…/MacOS/Foo" (pid 11) beats "…/MacOS/Foo
// Agent" (pid 10), and the equal-length "…/Fop" (pid 9) beats "…/Foo" (pid 11). An empty group
// returns nullptr.
const ProcessInfo* main_process_of(const ProcessGroup& group) {
  const ProcessInfo* best = nullptr;
  auto rank = [](const ProcessInfo* p) {
    // A process without an executable path ranks after every path.
    return std::pair(p->exe ? utf8_lossy(*p->exe).size() : std::string::npos, p->pid);
  };
  for (const ProcessInfo* p : group) {
    if (best == nullptr || rank(p) < rank(best)) best = p;
  }
  return best;
}

const ProcessInfo* root_process_of(const ProcessGroup& group) {
  // Member pids, so that a parent outside the group marks its child as a root.
  std::unordered_set<std::uint32_t> members;
  for (const ProcessInfo* p : group) members.insert(p->pid);
  const ProcessInfo* best = nullptr;
  auto rank = [](const ProcessInfo* p) { return std::pair(p->start_ticks, p->pid); };
  for (const ProcessInfo* p : group) {
    // A process that names itself as parent still counts as a root, so a self-loop cannot hide a
    // member.
    if (p->parent_pid && *p->parent_pid != p->pid && members.contains(*p->parent_pid)) continue;
    if (best == nullptr || rank(p) < rank(best)) best = p;
  }
  // A group that is one cycle (a table read while pids were reused) still has a main process.
  return best != nullptr ? best : main_process_of(group);
}

// Works in two passes: each process is first judged on its own, then takes through its parent
// chain the verdict of its nearest judged ancestor.
DesktopOwners desktop_process_owners(std::span<const AppProcessMatch> apps, const ProcessGroup& processes,
                                     const std::function<bool(std::size_t)>& claimed,
                                     const std::function<std::optional<std::string>(std::size_t)>& launched) {
  // The largest size_t marks a process taken by a bundle, kept apart from the indices of apps.
  constexpr std::size_t kClaimed = static_cast<std::size_t>(-1);
  // What tells each process on its own: a program, something else (kClaimed), or nothing.
  std::vector<std::optional<std::size_t>> direct(processes.size());
  std::unordered_map<std::uint32_t, std::size_t> index;
  for (std::size_t i = 0; i < processes.size(); ++i) {
    // emplace keeps the first index when a pid repeats in the table.
    index.emplace(processes[i]->pid, i);
    // A claimed process is settled before its executable is looked at, so a bundle's process never
    // becomes a desktop program's, even when it matches one.
    if (claimed && claimed(i)) {
      direct[i] = kClaimed;
      continue;
    }
    // A process with no executable is matched with an empty path.
    const std::string_view exe = processes[i]->exe ? std::string_view(*processes[i]->exe) : std::string_view();
    // The first matching program in apps order wins.
    for (std::size_t a = 0; a < apps.size() && !direct[i]; ++a) {
      if (desktop_app_runs(apps[a], exe, std::nullopt)) direct[i] = a;
    }
    // The launch entry is asked for only when the executable matched nothing, so processes already
    // judged by path cost no environment read.
    if (direct[i] || !launched) continue;
    const auto entry = launched(i);
    if (!entry) continue;
    for (std::size_t a = 0; a < apps.size() && !direct[i]; ++a) {
      // The second match is by entry alone, with an empty executable.
      if (desktop_app_runs(apps[a], "", entry)) direct[i] = a;
    }
  }
  // Then each process takes the program of its nearest ancestor that one tells.
  DesktopOwners owners(processes.size());
  // done marks processes already resolved, so a later chain stops at the first of them and reuses
  // its owner; each process is therefore walked about once.
  std::vector<bool> done(processes.size(), false);
  for (std::size_t start = 0; start < processes.size(); ++start) {
    std::vector<std::size_t> chain;
    std::optional<std::size_t> found;
    std::size_t i = start;
    // Climbs parents until it reaches a resolved process, a directly judged one, a parent outside
    // the set, or a chain longer than the set.
    while (true) {
      if (done[i]) {
        // A resolved ancestor's result, none included, passes down unchanged; that ancestor is not
        // pushed because it already holds its value.
        found = owners[i];
        break;
      }
      if (direct[i]) {
        // A claimed process resolves to none, and so does everything reached only through it: in
        // the test, pid 14 under bundle pid 13 under terminal pid 10 gets none.
        found = *direct[i] == kClaimed ? std::nullopt : direct[i];
        chain.push_back(i);
        break;
      }
      chain.push_back(i);
      const auto& parent = processes[i]->parent_pid;
      const auto it = parent ? index.find(*parent) : index.end();
      // Pids reused while the table was read can make a loop; the chain stops there.
      if (it == index.end() || chain.size() > processes.size()) break;
      i = it->second;
    }
    // Every process walked shares the one result and is marked done.
    for (std::size_t member : chain) {
      owners[member] = found;
      done[member] = true;
    }
  }
  return owners;
}

// Builds one group's lookups: members by pid, each member's member children, the parent set of the
// whole table and the running program's own tree.
ChildTreeContext child_tree_context(const ProcessTable& table, const ProcessGroup& group, std::uint32_t main_pid,
                                    std::uint64_t now_secs, std::uint32_t self_pid) {
  // The fields go in ChildTreeContext's order; members and children start empty and are filled
  // below.
  ChildTreeContext context{{}, {}, collect_parent_pids(table), main_pid, now_secs, own_process_tree(table, self_pid)};
  for (const ProcessInfo* p : group) context.members.emplace(p->pid, p);
  for (const ProcessInfo* p : group) {
    // Only parent links inside the group become edges; a member whose parent lies outside stays
    // unlinked and later starts a root tree.
    if (p->parent_pid && context.members.contains(*p->parent_pid)) {
      context.children[*p->parent_pid].push_back(p->pid);
    }
  }
  // Ascending child pids fix the depth-first order whatever the table order is.
  for (auto& [parent, kids] : context.children) std::sort(kids.begin(), kids.end());
  return context;
}

void build_child_tree(std::uint32_t pid, std::uint64_t depth, const ChildTreeContext& context,
                      std::vector<RunningAppChild>& out, std::unordered_set<std::uint32_t>& visited) {
  // visited is shared by every walk of one app, so a process already listed under the main tree is
  // not listed again as a root.
  if (!visited.insert(pid).second) return;
  if (auto member = context.members.find(pid); member != context.members.end()) {
    const ProcessInfo& p = *member->second;
    RunningAppChild child;
    child.pid = p.pid;
    child.parent_pid = p.parent_pid;
    child.name = utf8_lossy(p.name);
    child.exe = p.exe ? utf8_lossy(*p.exe) : std::string();
    child.start_time = p.start_time;
    child.start_ticks = p.start_ticks;
    child.memory_mb = memory_mb_of(p.memory_bytes);
    child.cpu_percent = p.cpu_percent;
    child.is_main = p.pid == context.main_pid;
    child.depth = depth;
    // A protected name counts as whitelisted: it is never offered for termination. So does a
    // process of the running program's own tree.
    const bool protected_name = is_protected_process_name(child.name) || context.own.contains(p.pid);
    // protection_info gets the start time, pid, name, the whole table's parent set and the name
    // verdict; its answer alone sets is_protected and the reason.
    ProtectionInfo protection =
        protection_info(p.start_time, p.pid, child.name, context.parents, protected_name, context.now_secs);
    child.is_protected = protection.is_protected;
    if (protection.reason) {
      child.protected_reason_key = std::move(protection.reason->key);
      child.protected_reason_params = std::move(protection.reason->params);
    }
    // whitelisted is the name verdict only, so a process can be protected without being
    // whitelisted, like the three parents in the tree test.
    child.whitelisted = protected_name;
    out.push_back(std::move(child));
  }
  if (auto kids = context.children.find(pid); kids != context.children.end()) {
    // Children go one level deeper, each walked fully before the next sibling.
    for (auto kid : kids->second) build_child_tree(kid, depth + 1, context, out, visited);
  }
}

// Returns nullopt for an empty group; otherwise fills name and id, main process, sums, uptime,
// system flag, child tree and counts, and finally the bundle icon.
std::optional<RunningApp> build_running_app(const ProcessTable& table, const std::string& bundle_path,
                                            const ProcessGroup& group, const RunningAppsServices& services,
                                            bool desktop) {
  if (group.empty()) return std::nullopt;
  RunningApp app;
  app.bundle_path = bundle_path;
  const BundleInfo info = services.bundles.read_info(bundle_info_plist_path(bundle_path));
  // An empty name is treated like a missing one: the path stem is used, e.g. "Foo" for
  // "/Applications/Foo.app", or "Unknown" when the stem is empty.
  if (info.name && !info.name->empty()) {
    app.name = *info.name;
  } else {
    const std::string stem = std::filesystem::path(bundle_path).stem().string();
    app.name = stem.empty() ? std::string("Unknown") : stem;
  }
  app.bundle_id = info.bundle_id.value_or("");

  // A desktop program's executables may lie anywhere, so its main process is the group's root; the
  // shortest path could be a descendant such as /usr/bin/vi.
  const ProcessInfo* main = desktop ? root_process_of(group) : main_process_of(group);
  app.main_pid = main->pid;
  std::uint64_t memory_bytes = 0;
  // Seeded from the first member, which the empty check above guarantees.
  std::uint64_t earliest_start = group.front()->start_time;
  for (const ProcessInfo* p : group) {
    app.all_pids.push_back(p->pid);
    memory_bytes += p->memory_bytes;
    // CPU is summed over members, so several busy processes can push the app above 100.
    app.cpu_percent += p->cpu_percent;
    earliest_start = std::min(earliest_start, p->start_time);
  }
  app.memory_mb = memory_mb_of(memory_bytes);
  const std::uint64_t now = services.now_secs();
  // A start at or after now gives 0 rather than a wrapped unsigned difference; kNow − kOld in the
  // tests gives 3600.
  app.uptime_secs = now > earliest_start ? now - earliest_start : 0;
  app.is_system = std::any_of(std::begin(kSystemBundlePrefixes), std::end(kSystemBundlePrefixes),
                              [&](std::string_view prefix) { return bundle_path.starts_with(prefix); });

  // The main tree is walked first, so the main process is children[0].
  const ChildTreeContext context = child_tree_context(table, group, app.main_pid, now, services.self_pid);
  std::unordered_set<std::uint32_t> visited;
  build_child_tree(app.main_pid, 0, context, app.children, visited);
  // Processes whose parent lies outside the group start trees of their own, larger first.
  ProcessGroup roots;
  for (const ProcessInfo* p : group) {
    if (!visited.contains(p->pid)) roots.push_back(p);
  }
  // Among roots of equal memory, stable_sort keeps table order; roots of 10 MB and 50 MB list the
  // 50 MB one first.
  std::stable_sort(roots.begin(), roots.end(),
                   [](const ProcessInfo* a, const ProcessInfo* b) { return a->memory_bytes > b->memory_bytes; });
  for (const ProcessInfo* root : roots) build_child_tree(root->pid, 0, context, app.children, visited);

  // The counts follow the tree, so they cover every member the walks reached.
  for (const auto& child : app.children) {
    app.protected_process_count += child.is_protected ? 1 : 0;
    app.whitelisted_process_count += child.whitelisted ? 1 : 0;
  }
  app.icon_base64 = services.bundles.bundle_icon(bundle_path);
  return app;
}

// Takes a reading through read_paired with kAppListPause, then groups the effective user's
// processes that have an executable and builds one app per group.
std::vector<RunningApp> list_running_apps(SystemReader& reader, const RunningAppsServices& services,
                                          std::chrono::steady_clock::time_point asked) {
  read_paired(reader, kAppListPause, services.pause, asked);

  const ProcessTable& table = *reader.processes;
  // Only rows whose uid equals this effective uid are listed; a row without a uid is skipped.
  const std::uint32_t euid = ::geteuid();
  const std::vector<DesktopApp> desktop = services.desktop_apps ? services.desktop_apps() : std::vector<DesktopApp>{};
  std::vector<AppProcessMatch> matches;
  // matches lines up with desktop by index, so an owner index selects desktop[index].
  for (const auto& app : desktop) matches.push_back(app.process_match());
  // The entry a process was launched from, read once for its life (see SystemReader). A process
  // caught in the middle of starting its program shows its new program before its environment,
  // so an entry found is kept at once, but "none" only once a second list has read it again.
  std::set<SystemReader::LaunchedKey> seen;
  const auto launched_entry_of = [&](const ProcessInfo& p) -> const std::optional<std::string>& {
    // Keyed by pid, start ticks and executable, so a reused pid or a process that started another
    // program gets a fresh read; only rows with an executable reach here.
    SystemReader::LaunchedKey key{p.pid, p.start_ticks, *p.exe};
    seen.insert(key);
    auto it = reader.launched.find(key);
    // Reads again when nothing is stored yet, or when the stored result is still unsettled.
    if (it == reader.launched.end() || !it->second.settled) {
      auto entry = services.launched_entry ? services.launched_entry(p.pid) : std::nullopt;
      // A found entry settles at once; none settles only on the second read. First list reads none
      // and stores it unsettled; the next list reads none again, settles it and never asks again.
      const bool settled = entry.has_value() || it != reader.launched.end();
      it = reader.launched.insert_or_assign(std::move(key), SystemReader::Launched{std::move(entry), settled}).first;
    }
    return it->second.entry;
  };
  // Ordered by bundle path so that equal memory sums always list in the same order.
  std::map<std::string, ProcessGroup> groups;
  // Records which group paths belong to desktop programs, for choosing the main process and for
  // replacing the bundle fields later.
  std::map<std::string, const DesktopApp*> desktop_groups;
  ProcessGroup mine;
  std::vector<std::optional<std::string>> bundles;
  for (const ProcessInfo& p : table.processes()) {
    if (!p.uid || *p.uid != euid || !p.exe) continue;
    mine.push_back(&p);
    // bundles[i] lines up with mine[i]; a bundle found here claims the process below, keeping it
    // from every desktop program.
    bundles.push_back(services.bundles.enclosing_bundle(*p.exe));
  }
  DesktopOwners owners(mine.size());
  // With no desktop programs, owners stay all none and no launch entry is read.
  if (!desktop.empty()) {
    owners = desktop_process_owners(
        matches, mine, [&](std::size_t i) { return bundles[i].has_value(); },
        [&](std::size_t i) { return launched_entry_of(*mine[i]); });
  }
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (bundles[i]) {
      // Bundle groups are keyed by the bundle path text, desktop groups by their entry's path.
      groups[utf8_lossy(*bundles[i])].push_back(mine[i]);
    } else if (owners[i]) {
      const DesktopApp* app = &desktop[*owners[i]];
      const std::string path = utf8_lossy(app->path);
      groups[path].push_back(mine[i]);
      desktop_groups[path] = app;
    }
  }

  // Processes that ended, or ran something else, are forgotten.
  std::erase_if(reader.launched, [&](const auto& entry) { return !seen.contains(entry.first); });

  std::vector<RunningApp> apps;
  for (const auto& [bundle_path, group] : groups) {
    const auto desktop_group = desktop_groups.find(bundle_path);
    // build_running_app never returns nullopt here, since every map entry received at least one
    // process.
    auto app = build_running_app(table, bundle_path, group, services, desktop_group != desktop_groups.end());
    if (!app) continue;
    if (auto it = desktop_group; it != desktop_groups.end()) {
      // A desktop program says who it is in its entry, not in a property list.
      app->name = it->second->name;
      app->bundle_id = it->second->id;
      app->is_system = it->second->is_system;
      // The icon comes from the desktop service when it is set, else stays absent.
      app->icon_base64 = services.desktop_icon ? services.desktop_icon(*it->second) : std::nullopt;
    }
    apps.push_back(std::move(*app));
  }

  std::vector<std::uint32_t> pids;
  for (const auto& app : apps) pids.insert(pids.end(), app.all_pids.begin(), app.all_pids.end());
  // All pids of all apps go into one port request.
  const PortsByPid ports = ports_of_reading(reader, services.ports, pids);
  for (auto& app : apps) {
    for (auto& child : app.children) {
      if (auto it = ports.find(child.pid); it != ports.end()) child.ports = it->second;
    }
    for (auto pid : app.all_pids) {
      // An app's ports are the union of its members' ports, sorted and deduplicated: {3000, 8080}
      // and {3000, 4000} become {3000, 4000, 8080}.
      if (auto it = ports.find(pid); it != ports.end()) app.ports.insert(app.ports.end(), it->second.begin(), it->second.end());
    }
    std::sort(app.ports.begin(), app.ports.end());
    app.ports.erase(std::unique(app.ports.begin(), app.ports.end()), app.ports.end());
  }

  // apps arrive in bundle-path order from the map, and stable_sort keeps that order among equal
  // memory.
  std::stable_sort(apps.begin(), apps.end(),
                   [](const RunningApp& a, const RunningApp& b) { return a.memory_mb > b.memory_mb; });
  return apps;
}

// Refreshes before looking. A path that is not a bundle path but names a desktop entry is judged
// by desktop_app_is_running with freshly read launch entries; any other path falls to the text
// prefix match.
bool check_app_running(ProcessTable& table, std::string_view bundle_path) {
  table.refresh();
  const std::string path(bundle_path);
  if (!is_app_bundle_path(path)) {
    if (auto app = find_desktop_app(path, system_desktop_app_places())) {
      const auto launched = launched_entries(
          table, launched_desktop_entry);
      return desktop_app_is_running(app->process_match(), table, launched);
    }
  }
  return std::any_of(table.processes().begin(), table.processes().end(), [&](const ProcessInfo& p) {
    // The prefix is compared on text, not path components, so "Foo.app" also matches "Foo.app
    // Beta/…".
    return p.exe && utf8_lossy(*p.exe).starts_with(bundle_path);
  });
}

// Keys appear in the order written here, as the JSON test pins; a missing reason key becomes null.
Json running_app_child_to_json(const RunningAppChild& child) {
  Json out = Json::object();
  out["pid"] = child.pid;
  write_parent_pid(out, child.parent_pid);
  out["name"] = child.name;
  out["exe"] = child.exe;
  out["start_time"] = child.start_time;
  // json_f64 and json_f32 keep each field's width, so a float 0.1f is written as 0.1.
  out["memory_mb"] = json_f64(child.memory_mb);
  out["cpu_percent"] = json_f32(child.cpu_percent);
  write_process_ports(out, child.ports);
  out["is_main"] = child.is_main;
  out["depth"] = child.depth;
  out["protected"] = child.is_protected;
  out["protected_reason_key"] = child.protected_reason_key ? Json(*child.protected_reason_key) : Json(nullptr);
  out["protected_reason_params"] = text_pairs_to_json(child.protected_reason_params);
  out["whitelisted"] = child.whitelisted;
  out["selection_key"] = child.selection_key;
  return out;
}

// Nests each child through running_app_child_to_json in children order; a missing icon becomes
// null.
Json running_app_to_json(const RunningApp& app) {
  Json out = Json::object();
  out["bundle_path"] = app.bundle_path;
  out["name"] = app.name;
  out["bundle_id"] = app.bundle_id;
  out["icon_base64"] = app.icon_base64 ? Json(*app.icon_base64) : Json(nullptr);
  out["main_pid"] = app.main_pid;
  out["all_pids"] = pids_json(app.all_pids);
  Json children = Json::array();
  for (const auto& child : app.children) children.push_back(running_app_child_to_json(child));
  out["children"] = std::move(children);
  out["memory_mb"] = json_f64(app.memory_mb);
  out["cpu_percent"] = json_f32(app.cpu_percent);
  out["uptime_secs"] = app.uptime_secs;
  write_process_ports(out, app.ports);
  out["is_system"] = app.is_system;
  out["protected_process_count"] = app.protected_process_count;
  out["whitelisted_process_count"] = app.whitelisted_process_count;
  out["selection_key"] = app.selection_key;
  return out;
}

}  // namespace tidora
