/*
 * Builds the two process views of the process pages and their JSON wire form: a classified
 * optimisation list (scan_processes) and the full list of the effective user's processes
 * (list_user_processes). Both start with read_paired, which refreshes the reader's table twice
 * around a pause so that CPU covers the pause, or reuses a reading recorded in reader.share. The
 * scan filters table entries, classifies them through classify_process, keeps the largest rows by
 * memory, adds bundle icons through a per-call BundleCache, and unselects rows that listen on
 * ports. memory_limits, is_developer_tool, classify_process and process_display_name hold the
 * decisions and read no system state.
 */
#include "engine/process/process_scan.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <thread>

#include "core/clock.h"
#include "core/json.h"
#include "core/unicode.h"
#include "engine/bundle_info.h"
#include "engine/text_params.h"

namespace tidora {
namespace {

// Divisor from bytes to MB (2^20). memory_limits divides by 1024 twice, which gives the same
// figures.
constexpr double kBytesPerMb = 1048576.0;

// is_developer_tool compares these against the process name exactly and case-sensitively, so
// "Node" or "nodejs" do not match.
constexpr std::array<std::string_view, 9> kDeveloperToolNames = {"go",   "bun",   "node",   "ruby",   "java",
                                                                  "deno", "rustc", "python", "python3"};

struct WebKitName {
  std::string_view process_name;
  std::string_view key;
};
// Process names that get a localisation key instead of a shown name. process_display_name checks
// them only when no usable bundle name exists, and compares exactly, so a lower-cased variant
// falls through to the last-part rule.
constexpr std::array<WebKitName, 3> kWebKitNames = {{
    {"com.apple.WebKit.WebContent", "process.name.webkitWebContent"},
    {"com.apple.WebKit.Networking", "process.name.webkitNetworking"},
    {"com.apple.WebKit.GPU", "process.name.webkitGpu"},
}};

// Every result built here carries a reason. The empty Classification{} returned elsewhere has none
// and is Foreground/Hidden, so it is not listed.
Classification classified(ProcessKind kind, ProcessRisk risk, bool select, std::string_view key,
                          TextParams params = {}) {
  return Classification{kind, risk, select, ProcessReason{std::string(key), std::move(params)}};
}


// Icons and display names are looked up once per bundle within one call.
class BundleCache {
 public:
  // Keeps a reference to the services, so the cache must not outlive them. Each scan or list
  // builds its own cache on the stack.
  explicit BundleCache(const ProcessScanServices& services) : services_(services) {}

  // No executable means no bundle. The bundle lookup itself is not cached; only icons and names
  // per bundle path are.
  std::optional<std::string> bundle_of(const std::optional<std::string>& exe) const {
    if (!exe) return std::nullopt;
    return services_.enclosing_bundle(*exe);
  }
  // Misses are cached too: a bundle with no icon stores nullopt, and bundle_icon is not asked
  // again during this call. The returned reference stays valid because inserting into a std::map
  // never moves existing nodes.
  const std::optional<std::string>& icon(const std::string& bundle) {
    auto it = icons_.find(bundle);
    if (it == icons_.end()) it = icons_.emplace(bundle, services_.bundle_icon(bundle)).first;
    return it->second;
  }
  // Same caching as icon(): a bundle without a display name stores nullopt and is read once per
  // call.
  const std::optional<std::string>& display_name(const std::string& bundle) {
    auto it = names_.find(bundle);
    if (it == names_.end()) it = names_.emplace(bundle, services_.bundle_display_name(bundle)).first;
    return it->second;
  }

 private:
  const ProcessScanServices& services_;
  // Keyed by bundle path. A nullopt value records a lookup that found nothing.
  std::map<std::string, std::optional<std::string>> icons_;
  std::map<std::string, std::optional<std::string>> names_;
};

// The rows of the optimisation list in table order, each with the table entry it came from.
struct ListedRows {
  std::vector<ProcessRow> rows;
  // Parallel to rows: sources[i] is the table entry of rows[i]. These pointers point into the
  // reader's table, so they hold only until the table is next refreshed.
  std::vector<const ProcessInfo*> sources;
};

// The effective user's processes from pid 100 on, without protected names, classified; only the
// ones worth a row are kept.
ListedRows classified_rows(const SystemReader& reader, std::uint64_t now, std::uint32_t self_pid) {
  // Reads the table as the last read_paired left it; nothing is refreshed here.
  const ProcessTable& table = *reader.processes;
  // parents and own are computed once for the whole loop. The program's own tree is skipped here,
  // but list_user_processes lists it as protected.
  const auto parents = collect_parent_pids(table);
  const auto own = own_process_tree(table, self_pid);
  // Limits come from installed memory. For example, 16 GiB gives high 409.6 MB and idle 163.84 MB.
  const MemoryLimits limits = memory_limits(reader.system->total_memory());
  const std::uint32_t euid = geteuid();

  ListedRows listed;
  for (const ProcessInfo& p : table.processes()) {
    std::string name = utf8_lossy(p.name);
    // Filters run in order: protected names and the program's own tree, then pids below 100, then
    // the owner. An entry with no uid is dropped just like one owned by another user.
    if (is_protected_process_name(name) || own.contains(p.pid)) continue;
    if (p.pid < 100) continue;
    if (!p.uid || *p.uid != euid) continue;

    // The protected-name flag is false because protected names never get this far. This call
    // decides is_protected, whitelisted and the protected reason shown on the row.
    const ProtectionInfo protection = protection_info(p.start_time, p.pid, name, parents, false, now);
    ClassifyInput input;
    input.zombie = p.state == ProcessState::Zombie;
    // The classifier takes protection_class, which is computed from the same inputs as
    // protection_info above.
    input.protection = protection_class(p.start_time, p.pid, name, parents, now);
    input.multi_process_component = is_multi_process_component(name);
    // An unreadable exe becomes an empty string. The row stores that string, and is_developer_tool
    // searches it for node_modules.
    const std::string exe = p.exe ? utf8_lossy(*p.exe) : std::string();
    input.developer_tool = is_developer_tool(name, exe);
    input.cpu = p.cpu_percent;
    // For example, 1073741824 bytes gives 1024.0 MB.
    input.memory_mb = static_cast<double>(p.memory_bytes) / kBytesPerMb;
    input.age_secs = process_age_secs(p.start_time, now);
    input.limits = limits;
    Classification c = classify_process(input);
    // Foreground/Hidden results get no row.
    if (!c.listed()) continue;

    ProcessRow row;
    row.pid = p.pid;
    row.name = std::move(name);
    row.exe = exe;
    row.start_time = p.start_time;
    row.start_ticks = p.start_ticks;
    row.cpu_percent = input.cpu;
    row.memory_mb = input.memory_mb;
    row.kind = c.kind;
    row.risk = c.risk;
    // Only a plain zombie is pre-selected by the classifier. Protection or a whitelist vetoes that
    // here, and mark_serving_ports may clear it again later.
    row.default_select = c.default_select && !protection.is_protected && !protection.whitelisted;
    if (c.reason) {
      row.reason_key = std::move(c.reason->key);
      row.reason_params = std::move(c.reason->params);
    }
    row.is_protected = protection.is_protected;
    row.whitelisted = protection.whitelisted;
    if (protection.reason) {
      row.protected_reason_key = protection.reason->key;
      row.protected_reason_params = protection.reason->params;
    }
    listed.rows.push_back(std::move(row));
    // largest_rows reads exe through this pointer before the table can change.
    listed.sources.push_back(&p);
  }
  return listed;
}

// The kMaxScanRows rows using the most memory (table order among equals), with their bundle
// icons; the cut comes before any icon is looked up.
std::vector<ProcessRow> largest_rows(ListedRows listed, const ProcessScanServices& services) {
  std::vector<std::size_t> order(listed.rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indices are sorted rather than rows, so that rows and sources stay paired. stable_sort orders
  // by memory, largest first, and keeps table order among equal sizes.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return listed.rows[a].memory_mb > listed.rows[b].memory_mb;
  });
  // The list is cut to kMaxScanRows (40) before any icon is read, so at most that many bundle
  // lookups run. With 41 rows, the one with the least memory is dropped.
  if (order.size() > kMaxScanRows) order.resize(kMaxScanRows);
  std::vector<ProcessRow> kept;
  kept.reserve(order.size());
  BundleCache bundles(services);
  for (const std::size_t i : order) {
    ProcessRow& row = listed.rows[i];
    // exe is taken from the table entry, not from row.exe. A process with no exe, such as a
    // zombie, therefore skips the bundle lookup instead of looking up an empty path.
    if (const auto bundle = bundles.bundle_of(listed.sources[i]->exe)) row.icon_base64 = bundles.icon(*bundle);
    kept.push_back(std::move(row));
  }
  return kept;
}

// The listening ports of the kept rows. A process that serves a port is in use by something,
// whatever its figures say, so it is not pre-selected.
void mark_serving_ports(std::vector<ProcessRow>& rows, const ProcessScanServices& services) {
  // One ports call covers every kept row, and it runs after the cut, so only the kept pids are
  // asked about.
  std::vector<std::uint32_t> pids;
  for (const auto& row : rows) pids.push_back(row.pid);
  const PortsByPid ports = services.ports(pids);
  for (auto& row : rows) {
    // A pid with an empty port list counts as not serving, and its default_select is left as it
    // was.
    if (const auto it = ports.find(row.pid); it != ports.end() && !it->second.empty()) {
      row.ports = it->second;
      row.default_select = false;
    }
  }
}

// Absent text becomes JSON null, not an empty string.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

void read_paired(SystemReader& reader, std::chrono::milliseconds pause,
                 const std::function<void(std::chrono::milliseconds)>& sleep,
                 std::chrono::steady_clock::time_point asked) {
  ReadingShare& share = reader.share;
  // When the share can answer, the reader is left untouched: its table still holds the earlier
  // reading, and share.finished stays as it was for ports_of_reading.
  if (share.serves(asked, pause)) return;
  // The order matters. System CPU and the per-process baselines are taken before the pause and
  // refreshed after it, so both measure the same interval. Memory is read only before.
  reader.system->refresh_memory();
  reader.system->refresh_cpu();
  reader.processes->take_cpu_baseline();
  sleep(pause);
  reader.system->refresh_cpu();
  reader.processes->refresh();
  // The stamp is set after the second refresh, so any caller that asked strictly before this
  // moment and wants no longer a pause can be served. It is recorded even with sharing off,
  // because serves() checks enabled.
  share.finished = std::chrono::steady_clock::now();
  share.pause = pause;
}

PortsByPid ports_of_reading(SystemReader& reader, const PortLookup& lookup, std::span<const std::uint32_t> pids) {
  const auto taken = reader.share.finished;
  // Without sharing, or before any reading is recorded (finished is at the epoch, as after
  // forget()), each call asks the lookup for its own pids only.
  if (!reader.share.enabled || taken == std::chrono::steady_clock::time_point{}) return lookup(pids);
  // The whole table's ports are fetched once per reading, keyed by its finished time. A new
  // reading changes that time and triggers a new fetch.
  if (reader.ports_taken != taken) {
    std::vector<std::uint32_t> all;
    for (const ProcessInfo& p : reader.processes->processes()) all.push_back(p.pid);
    reader.ports = lookup(all);
    reader.ports_taken = taken;
  }
  PortsByPid part;
  // Pids missing from the cached map are left out of the result. For example, asking for {62, 99}
  // returns only 62 when 99 is not in the table.
  for (const std::uint32_t pid : pids) {
    if (const auto it = reader.ports.find(pid); it != reader.ports.end()) part.emplace(pid, it->second);
  }
  return part;
}

SystemReader new_system_reader() { return SystemReader{new_system_info(), new_system_process_table()}; }

ProcessScanServices system_process_scan_services() {
  ProcessScanServices s;
  // The real pause blocks the calling thread.
  s.pause = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  s.now_secs = epoch_secs_now;
  s.ports = [](std::span<const std::uint32_t> pids) { return listening_ports_by_pid(pids); };
  s.enclosing_bundle = enclosing_app_bundle;
  s.bundle_icon = bundle_icon_base64;
  s.bundle_display_name = [](const std::string& bundle) {
    // The display name comes from the bundle's Contents/Info.plist.
    return read_bundle_info((std::filesystem::path(bundle) / "Contents/Info.plist").string()).name;
  };
  s.self_pid = program_process_id();
  return s;
}

// For example, 16384 MB installed gives high 409.6 and idle 163.84. 4096 MB gives 102.4 and 40.96,
// which are raised to the floors of 200 and 80.
MemoryLimits memory_limits(std::uint64_t total_memory_bytes) {
  const double total_mb = static_cast<double>(total_memory_bytes) / 1024.0 / 1024.0;
  return MemoryLimits{std::max(total_mb * 0.025, 200.0), std::max(total_mb * 0.01, 80.0)};
}

bool is_developer_tool(std::string_view name, std::string_view exe) {
  // A node_modules path segment qualifies whatever the process name is.
  if (exe.find("/node_modules/") != std::string_view::npos) return true;
  return std::find(kDeveloperToolNames.begin(), kDeveloperToolNames.end(), name) != kDeveloperToolNames.end();
}

// Rules are checked top to bottom, and the first match returns.
Classification classify_process(const ClassifyInput& in) {
  using K = ProcessKind;
  using R = ProcessRisk;
  using C = ProtectionClass;
  // A zombie is always listed. Only an unprotected zombie is Safe and pre-selected; each
  // protection class gives a Low, unselected row with its own reason.
  if (in.zombie) {
    switch (in.protection) {
      case C::None: return classified(K::Zombie, R::Safe, true, "process.reason.zombie");
      case C::ParentOfOthers: return classified(K::Zombie, R::Low, false, "process.reason.zombieVetoedParentOfOthers");
      case C::MultiProcessComponent:
        return classified(K::Zombie, R::Low, false, "process.reason.zombieVetoedMultiProcessComponent");
      case C::YoungProcess: return classified(K::Zombie, R::Low, false, "process.reason.zombieVetoedYoungProcess");
    }
  }
  // A young process that is not a zombie gets no row, however busy it is.
  if (in.protection == C::YoungProcess) return {};
  // Protected parents and components appear only when busy, and are never pre-selected. A NaN CPU
  // fails the >= 10 test, so only memory can list them.
  if (in.protection == C::ParentOfOthers || in.protection == C::MultiProcessComponent) {
    // The reason follows the name flag, not the class. A parent whose name is a component
    // therefore reads as multi-process.
    if (in.cpu >= 10.0f || in.memory_mb >= 100.0) {
      return classified(K::Hog, R::Low, false,
                        in.multi_process_component ? "process.reason.vetoedHighUsageMultiProcess"
                                                   : "process.reason.vetoedHighUsageMainProcess");
    }
    return {};
  }
  // Developer tools are judged by memory only. CPU is ignored, so a busy tool stays Dev.
  if (in.developer_tool) {
    if (in.memory_mb >= 200.0) return classified(K::Hog, R::Low, false, "process.reason.devToolHighMemory");
    return classified(K::Dev, R::Dev, false, "process.reason.devTool");
  }
  // The test is strictly above 20, so exactly 20.0 is not a hog. A NaN CPU fails this test and the
  // idle test below.
  if (in.cpu > 20.0f) return classified(K::Hog, R::Low, false, "process.reason.highCpu");
  // The high limit is inclusive: memory equal to high_mb is a hog.
  if (in.memory_mb >= in.limits.high_mb) return classified(K::Hog, R::Low, false, "process.reason.highMemory");
  // A process is idle when CPU is under 0.5, memory is at least the idle limit, and age is at
  // least 1260 s (21 min). uptime_min rounds down, so 3599 s gives 59.
  if (in.cpu < 0.5f && in.memory_mb >= in.limits.idle_mb && in.age_secs >= 1260) {
    return classified(K::Idle, R::Low, false, "process.reason.idle", {{"uptime_min", std::to_string(in.age_secs / 60)}});
  }
  return {};
}

DisplayName process_display_name(std::string_view process_name, const std::optional<std::string>& bundle_display_name) {
  // A bundle name made only of whitespace, Unicode spaces included, counts as absent.
  if (bundle_display_name && !trim_unicode(*bundle_display_name).empty()) {
    const std::string& display = *bundle_display_name;
    // "Foo Agent" inside a bundle shown as "Foo" keeps its more telling name.
    if (process_name.size() > display.size() && process_name.starts_with(display)) return {std::string(process_name), {}};
    return {display, {}};
  }
  // A WebKit key applies only when no bundle name does. The shown name stays the full process
  // name, and the key is returned for the caller to localise.
  for (const auto& webkit : kWebKitNames) {
    if (process_name == webkit.process_name) return {std::string(process_name), std::string(webkit.key)};
  }
  // Reverse-domain names ("com.example.agent") read better by their last part.
  const auto dot = process_name.rfind('.');
  // The dot must be interior: ".hidden", "trailing." and "a.b." keep their full names, because the
  // last dot of "a.b." is its final character.
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < process_name.size()) {
    return {std::string(process_name.substr(dot + 1)), {}};
  }
  return {std::string(process_name), {}};
}

ProcessScan scan_processes(SystemReader& reader, const ProcessScanServices& services) {
  // A scan the user asked for reads the machine as it is now (and leaves its reading to the lists).
  read_paired(reader, kScanPause, services.pause);
  ProcessScan scan;
  scan.health = read_system_health(*reader.system);
  // now_secs is read once per scan, after the reading, so every row's age is measured against the
  // same second.
  ListedRows listed = classified_rows(reader, services.now_secs(), services.self_pid);
  scan.processes = largest_rows(std::move(listed), services);
  // Ports are marked after the cut, so only kept rows are asked about.
  mark_serving_ports(scan.processes, services);
  // This is wall-clock milliseconds at the end of the scan, not the time of the reading.
  scan.scanned_at_ms = now_ms();
  return scan;
}

std::vector<ProcessListEntry> list_user_processes(SystemReader& reader, const ProcessScanServices& services,
                                                  std::chrono::steady_clock::time_point asked) {
  // The list pauses less than the scan. Passing asked lets a scan's or another list's reading that
  // finished after it answer this call.
  read_paired(reader, kListPause, services.pause, asked);
  const ProcessTable& table = *reader.processes;
  const auto parents = collect_parent_pids(table);
  const auto own = own_process_tree(table, services.self_pid);
  const std::uint32_t euid = geteuid();
  const std::uint64_t now = services.now_secs();
  BundleCache bundles(services);

  std::vector<ProcessListEntry> entries;
  for (const ProcessInfo& p : table.processes()) {
    if (!p.uid || *p.uid != euid) continue;
    // The threshold is lower than the scan's 100, and protected names are kept here instead of
    // skipped.
    if (p.pid < 50) continue;
    std::string full_name = utf8_lossy(p.name);
    // Protected names stay listed, shown as whitelisted so nobody is invited to end them; so
    // does every process of the running program's tree.
    const bool protected_name = is_protected_process_name(full_name) || own.contains(p.pid);
    // The protected-name flag is passed through, so protection_info gives these entries the
    // whitelist protection reason.
    const ProtectionInfo protection = protection_info(p.start_time, p.pid, full_name, parents, protected_name, now);

    const auto bundle = bundles.bundle_of(p.exe);
    // The bundle's display name, read once per bundle per call, decides the shown name.
    DisplayName display = process_display_name(full_name, bundle ? bundles.display_name(*bundle) : std::nullopt);

    ProcessListEntry e;
    e.pid = p.pid;
    e.parent_pid = p.parent_pid;
    e.name = std::move(display.name);
    e.name_key = std::move(display.name_key);
    e.full_name = std::move(full_name);
    e.exe = p.exe ? utf8_lossy(*p.exe) : std::string();
    e.start_time = p.start_time;
    e.start_ticks = p.start_ticks;
    e.cpu_percent = p.cpu_percent;
    e.memory_mb = static_cast<double>(p.memory_bytes) / kBytesPerMb;
    e.uptime_secs = process_age_secs(p.start_time, now);
    e.status_key = std::string(process_status_key(p.state));
    // Icons are cached per bundle as well. Entries outside a bundle have no icon.
    if (bundle) e.icon_base64 = bundles.icon(*bundle);
    e.is_protected = protection.is_protected;
    // whitelisted reflects only the protected-name check, not protection.whitelisted. Ports and
    // selection_key stay empty.
    e.whitelisted = protected_name;
    if (protection.reason) {
      e.protected_reason_key = protection.reason->key;
      e.protected_reason_params = protection.reason->params;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// Foreground is handled after the switch, so any value not matched above also reads as
// "foreground".
std::string_view process_kind_text(ProcessKind kind) {
  switch (kind) {
    case ProcessKind::Zombie: return "zombie";
    case ProcessKind::Idle: return "idle";
    case ProcessKind::Hog: return "hog";
    case ProcessKind::Dev: return "dev";
    case ProcessKind::System: return "system";
    case ProcessKind::Foreground: break;
  }
  return "foreground";
}

// Hidden is handled after the switch, so any value not matched above also reads as "hidden".
std::string_view process_risk_text(ProcessRisk risk) {
  switch (risk) {
    case ProcessRisk::Safe: return "safe";
    case ProcessRisk::Low: return "low";
    case ProcessRisk::Dev: return "dev";
    case ProcessRisk::Hidden: break;
  }
  return "hidden";
}

namespace {

// An empty span gives [].
Json ports_json(std::span<const std::uint16_t> ports) {
  Json out = Json::array();
  for (const auto port : ports) out.push_back(port);
  return out;
}

Json parent_pid_json(std::optional<std::uint32_t> parent_pid) {
  return parent_pid ? Json(*parent_pid) : Json(nullptr);
}

}  // namespace

void write_process_ports(Json& object, std::span<const std::uint16_t> ports) { object["ports"] = ports_json(ports); }

void write_parent_pid(Json& object, std::optional<std::uint32_t> parent_pid) {
  object["parent_pid"] = parent_pid_json(parent_pid);
}

// The wire test expects exactly these 18 keys in this order.
Json process_row_to_json(const ProcessRow& row) {
  Json o = Json::object();
  o["pid"] = row.pid;
  o["name"] = row.name;
  o["exe"] = row.exe;
  o["start_time"] = row.start_time;
  // json_f32 writes a NaN CPU as null, as the row test expects.
  o["cpu_percent"] = json_f32(row.cpu_percent);
  o["memory_mb"] = json_f64(row.memory_mb);
  o["kind"] = process_kind_text(row.kind);
  o["risk"] = process_risk_text(row.risk);
  o["default_select"] = row.default_select;
  o["reason_key"] = row.reason_key;
  o["reason_params"] = text_pairs_to_json(row.reason_params);
  write_process_ports(o, row.ports);
  o["icon_base64"] = optional_text(row.icon_base64);
  o["selection_key"] = row.selection_key;
  o["protected"] = row.is_protected;
  o["protected_reason_key"] = optional_text(row.protected_reason_key);
  o["protected_reason_params"] = text_pairs_to_json(row.protected_reason_params);
  o["whitelisted"] = row.whitelisted;
  return o;
}

Json process_list_entry_to_json(const ProcessListEntry& e) {
  // One row per process of the machine, every 5 s: appended in order, not looked up.
  Json o = json_object_with_room(18);
  json_append_new(o, "pid", e.pid);
  json_append_new(o, "parent_pid", parent_pid_json(e.parent_pid));
  json_append_new(o, "name", e.name);
  json_append_new(o, "name_key", optional_text(e.name_key));
  json_append_new(o, "full_name", e.full_name);
  json_append_new(o, "exe", e.exe);
  json_append_new(o, "start_time", e.start_time);
  json_append_new(o, "cpu_percent", json_f32(e.cpu_percent));
  json_append_new(o, "memory_mb", json_f64(e.memory_mb));
  json_append_new(o, "uptime_secs", e.uptime_secs);
  json_append_new(o, "status_key", e.status_key);
  json_append_new(o, "ports", ports_json(e.ports));
  json_append_new(o, "icon_base64", optional_text(e.icon_base64));
  json_append_new(o, "protected", e.is_protected);
  json_append_new(o, "protected_reason_key", optional_text(e.protected_reason_key));
  json_append_new(o, "protected_reason_params", text_pairs_to_json(e.protected_reason_params));
  json_append_new(o, "whitelisted", e.whitelisted);
  json_append_new(o, "selection_key", e.selection_key);
  return o;
}

// The keys are written as health, processes, scanned_at_ms, in that order.
Json process_scan_to_json(const ProcessScan& scan) {
  Json o = Json::object();
  o["health"] = serialize_system_health(scan.health);
  Json rows = Json::array();
  for (const auto& row : scan.processes) rows.push_back(process_row_to_json(row));
  o["processes"] = std::move(rows);
  o["scanned_at_ms"] = scan.scanned_at_ms;
  return o;
}

}  // namespace tidora
