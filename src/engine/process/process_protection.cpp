/*
 * Decides which processes must be left alone, and builds the targets that a live re-check inspects
 * just before signalling. Protection comes from fixed name tables matched whole and ASCII
 * case-insensitively, from the database whitelist, from the running program's own process tree,
 * and from a class derived from the process table: parent of others, multi-process component, or
 * young process. SystemProcessLookup reads a fresh table for each snapshot and hands it to
 * snapshot_processes, which combines the tree, the whitelist predicate and protection_info for
 * every requested pid still present. The program's pid is shared through an atomic that
 * declare_program_process sets.
 */
#include "engine/process/process_protection.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "core/unicode.h"

namespace tidora {

// The declared sizes are repeated in the header's extern declarations, so adding or removing a
// name means changing the count in both places.
const std::array<std::string_view, 47> protected_process_names = {
    "kernel_task", "launchd", "logd", "syslogd", "UserEventAgent",
    "mds", "mds_stores", "mdworker", "mdworker_shared", "WindowServer",
    "Dock", "Finder", "SystemUIServer", "loginwindow", "ControlCenter",
    "NotificationCenter", "Spotlight", "securityd", "trustd", "sandboxd",
    "tccd", "opendirectoryd", "cfprefsd", "containermanagerd", "runningboardd",
    "mDNSResponder", "configd", "networkd", "symptomsd", "apsd",
    "powerd", "bluetoothd", "coreaudiod", "hidd", "usbd",
    "nsurlsessiond", "cloudd", "bird", "akd", "amfid",
    "airportd", "Terminal", "iTerm2", "Claude", "ClaudeCode",
    "tidora", "Tidora",
};

const std::array<std::string_view, 55> platform_protected_process_names = {
    "WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess", "bwrap", "xdg-dbus-proxy",
    // display servers and desktop shells
    "Xorg", "Xwayland", "gnome-shell", "mutter", "kwin_x11", "kwin_wayland", "plasmashell", "xfwm4", "xfce4-panel",
    "xfdesktop", "cinnamon", "muffin", "marco", "mate-panel", "sway", "Hyprland", "weston", "labwc",
    // session and login
    "systemd", "systemd-logind", "gnome-session-binary", "gnome-session-ctl", "ksmserver", "xfce4-session",
    "lxsession", "gdm", "gdm-session-worker", "sddm", "lightdm", "login", "agetty", "dbus-daemon", "dbus-broker",
    "polkitd",
    // audio, network and notifications
    "pipewire", "pipewire-pulse", "wireplumber", "pulseaudio", "NetworkManager", "wpa_supplicant",
    // terminals
    "gnome-terminal-server", "konsole", "xfce4-terminal", "kitty", "alacritty", "foot", "tilix", "xterm",
    "terminator", "wezterm-gui",
};

// These are matched as case-sensitive substrings, so a short entry such as "Arc" or "QQ" also
// catches every name that contains it, e.g. "Archive Utility" or "QQMusic".
const std::array<std::string_view, 69> multi_process_component_names = {
    "Google Chrome Helper", "Google Chrome Helper (Renderer)", "Google Chrome Helper (GPU)",
    "Google Chrome Helper (Plugin)", "Chromium Helper", "Microsoft Edge Helper", "Brave Browser Helper",
    "Arc Helper", "Opera Helper", "Vivaldi Helper", "Electron Helper", "Electron Helper (Renderer)",
    "Electron Helper (GPU)", "Electron Helper (Plugin)", "Code Helper", "Code Helper (Renderer)",
    "Code Helper (GPU)", "Code Helper (Plugin)", "Code - Insiders Helper", "Cursor Helper",
    "Windsurf Helper", "Zed Helper", "Slack Helper", "Slack Helper (Renderer)", "Slack Helper (GPU)",
    "Discord Helper", "Discord Helper (Renderer)", "Discord Helper (GPU)", "WhatsApp Helper", "Telegram",
    "QQ", "WeChat", "WeWorkMac", "DingTalk", "Lark", "Feishu", "飞书", "Notion Helper", "Obsidian Helper",
    "Logseq Helper", "Craft Helper", "Linear Helper", "Figma Helper", "Raycast", "Alfred",
    "ChatGPT Helper", "Claude Helper", "Perplexity Helper", "Google Chrome", "Chromium", "Microsoft Edge",
    "Brave Browser", "Safari", "Arc", "Firefox", "com.apple.WebKit.WebContent",
    "com.apple.WebKit.Networking", "com.apple.WebKit.GPU", "docker", "com.docker.backend",
    "com.docker.build", "com.docker.dev-envs", "com.docker.virtualization", "Docker Desktop",
    "Docker Desktop Backend", "Spotify", "Spotify Helper", "Music", "Apple TV",
};

namespace {

// Only the bytes A-Z fold; every other byte, including each byte of a multi-byte UTF-8 letter,
// compares unchanged, so full-width or accented letters never fold.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Equal lengths are required before the loop, which rules out prefixes and extensions such as
  // "launchd2" and keeps b[i] within bounds.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The reason carries only a translation key, with no parameters.
ProcessReason protect_reason(std::string_view key) { return ProcessReason{std::string(key), {}}; }

bool is_protected_name_in(std::string_view name, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view protected_name) {
    return ascii_iequals(name, protected_name);
  });
}

}  // namespace

bool is_protected_process_name(std::string_view name) {
  return is_protected_name_in(name, protected_process_names) ||
         is_protected_name_in(name, platform_protected_process_names);
}

namespace {
// The value 0 means "not declared". The atomic lets the entry point store the pid while other
// threads load it without a data race.
std::atomic<std::uint32_t> g_program_pid{0};
}  // namespace

void declare_program_process() { g_program_pid.store(static_cast<std::uint32_t>(::getpid())); }

std::uint32_t program_process_id() { return g_program_pid.load(); }

// Builds a parent-to-children map and a list of roots in one pass, then walks depth-first with an
// explicit stack, adding each descendant once. Example from the tests: with self 900 and a process
// named "Tidora" (600), the result is {600, 601, 602, 603, 900, 901}. "tidora-ipc" is not a root,
// because the name must match whole.
std::unordered_set<std::uint32_t> own_process_tree(const ProcessTable& table, std::uint32_t self_pid) {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::vector<std::uint32_t> pending;
  for (const auto& p : table.processes()) {
    // A process listed as its own parent is not recorded as its own child, so the walk ends there.
    if (p.parent_pid && *p.parent_pid != p.pid) children[*p.parent_pid].push_back(p.pid);
    // self_pid 0 means none, so a table entry with pid 0 is never taken as a root by its pid.
    if ((self_pid != 0 && p.pid == self_pid) || ascii_iequals(p.name, "tidora")) pending.push_back(p.pid);
  }
  std::unordered_set<std::uint32_t> tree;
  while (!pending.empty()) {
    const std::uint32_t pid = pending.back();
    pending.pop_back();
    // A pid already in the set is skipped, which also ends the walk when parent links repeat or
    // form a cycle.
    if (!tree.insert(pid).second) continue;
    if (auto it = children.find(pid); it != children.end()) pending.insert(pending.end(), it->second.begin(), it->second.end());
  }
  return tree;
}

bool is_multi_process_component(std::string_view name) {
  for (const auto fragment : multi_process_component_names) {
    if (name.find(fragment) != std::string_view::npos) return true;
  }
  return false;
}

std::uint64_t epoch_secs_now() {
  timespec ts{};
  // When the clock fails or reads before 1970, the result is 0. process_age_secs then gives 0 for
  // every start, so every process counts as young.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

std::uint64_t process_age_secs(std::uint64_t start_time, std::uint64_t now_secs) {
  // Saturates at 0 instead of wrapping: a start 100 s in the future gives 0.
  return now_secs > start_time ? now_secs - start_time : 0;
}

std::unordered_set<std::uint32_t> collect_parent_pids(const ProcessTable& table) {
  std::unordered_set<std::uint32_t> parents;
  for (const auto& p : table.processes()) {
    // A process reported as its own parent puts its own pid into the set, so it counts as a parent
    // of others.
    if (p.parent_pid) parents.insert(*p.parent_pid);
  }
  return parents;
}

ProtectionClass protection_class(std::uint64_t start_time, std::uint32_t pid, std::string_view name,
                                 const std::unordered_set<std::uint32_t>& parents, std::uint64_t now_secs) {
  // The checks follow the enum's order of precedence: a 5-second-old "Arc Helper" that is also a
  // parent comes out as ParentOfOthers. The age test is strict, so 599 s is young and 600 s is
  // not.
  if (parents.contains(pid)) return ProtectionClass::ParentOfOthers;
  if (is_multi_process_component(name)) return ProtectionClass::MultiProcessComponent;
  if (process_age_secs(start_time, now_secs) < kYoungProcessSecs) return ProtectionClass::YoungProcess;
  return ProtectionClass::None;
}

ProtectionInfo protection_info(std::uint64_t start_time, std::uint32_t pid, std::string_view name,
                               const std::unordered_set<std::uint32_t>& parents, bool whitelisted,
                               std::uint64_t now_secs) {
  const ProtectionClass cls = protection_class(start_time, pid, name, parents, now_secs);
  ProtectionInfo info;
  // The whitelisted reason outranks every class. A process of class None that is not whitelisted
  // gets no reason and is not protected.
  if (whitelisted) {
    info.reason = protect_reason("process.protect.whitelisted");
  } else if (cls == ProtectionClass::ParentOfOthers) {
    info.reason = protect_reason("process.protect.parentOfOthers");
  } else if (cls == ProtectionClass::MultiProcessComponent) {
    info.reason = protect_reason("process.protect.multiProcessComponent");
  } else if (cls == ProtectionClass::YoungProcess) {
    info.reason = protect_reason("process.protect.youngProcess");
  }
  info.is_protected = whitelisted || cls != ProtectionClass::None;
  info.whitelisted = whitelisted;
  return info;
}

void mark_whitelisted(bool& is_protected, std::optional<std::string>& reason_key, bool& whitelisted,
                      bool is_whitelisted) {
  if (!is_whitelisted) return;
  whitelisted = true;
  is_protected = true;
  // An earlier reason such as parentOfOthers is kept; only a missing one is filled in.
  if (!reason_key) reason_key = "process.protect.whitelisted";
}

ProcessWhitelist ProcessWhitelist::read(Guarded<Database>& db) {
  ProcessWhitelist whitelist;
  // A failed query leaves the set empty instead of returning an error. Only entries of kind
  // "process" are kept, and each value is moved out of the temporary result.
  if (auto entries = query_whitelist(db)) {
    for (auto& entry : *entries) {
      if (entry.kind == "process") whitelist.names_.insert(std::move(entry.value));
    }
  }
  return whitelist;
}

WhitelistPredicate new_whitelist_predicate(SharedDatabase db) {
  return [db = std::move(db)](std::string_view name) {
    // Protected names answer true before any query, so they need no database.
    if (is_protected_process_name(name)) return true;
    if (!db) return false;
    // Fail closed: an unanswered query must not let a whitelisted process be signalled.
    return whitelist_contains(*db, "process", name).value_or(true);
  };
}

std::vector<ProcessTarget> snapshot_processes(std::span<const std::int32_t> pids, const ProcessTable& table,
                                              const WhitelistPredicate& is_whitelisted, std::uint32_t self_pid) {
  std::vector<ProcessTarget> targets;
  // Returns before building the parent set and the own tree, since each of them walks the whole
  // table.
  if (pids.empty()) return targets;
  const auto parents = collect_parent_pids(table);
  const auto own = own_process_tree(table, self_pid);
  for (const std::int32_t pid : pids) {
    // Negative pids (e.g. -1) are skipped, as are pids no longer in the table, so the output keeps
    // the requested order minus those.
    if (pid < 0) continue;
    const ProcessInfo* info = table.find(static_cast<std::uint32_t>(pid));
    if (info == nullptr) continue;
    ProcessTarget target;
    // The name is made valid UTF-8 first, and both the predicate and the component match see this
    // converted name: a 0xFF byte becomes U+FFFD.
    target.name = utf8_lossy(info->name);
    target.exe_path = info->exe ? utf8_lossy(*info->exe) : std::string();
    target.start_time = info->start_time;
    target.start_ticks = info->start_ticks;
    target.pid = pid;
    // The empty-function check lets a default-constructed predicate mean "no whitelist". Members
    // of the program's tree count as whitelisted without consulting the predicate.
    const bool whitelisted = own.contains(info->pid) || (is_whitelisted && is_whitelisted(target.name));
    // protection_info reads the current clock through its default argument.
    const ProtectionInfo protection = protection_info(info->start_time, info->pid, target.name, parents, whitelisted);
    target.is_protected = protection.is_protected;
    target.whitelisted = protection.whitelisted;
    targets.push_back(std::move(target));
  }
  return targets;
}

SystemProcessLookup::SystemProcessLookup(WhitelistPredicate is_whitelisted)
    : SystemProcessLookup(std::move(is_whitelisted), new_system_process_table, program_process_id()) {}

SystemProcessLookup::SystemProcessLookup(WhitelistPredicate is_whitelisted, TableFactory make_table,
                                         std::uint32_t self_pid)
    : is_whitelisted_(std::move(is_whitelisted)), make_table_(std::move(make_table)), self_pid_(self_pid) {}

Result<std::vector<ProcessTarget>> SystemProcessLookup::snapshot(std::span<const std::int32_t> pids) {
  // An empty request returns without reading any process table.
  if (pids.empty()) return std::vector<ProcessTarget>{};
  // A new table on every call, refreshed before snapshot_processes reads it, so nothing carries
  // over between snapshots. No path in this method returns an error.
  const std::unique_ptr<ProcessTable> table = make_table_();
  table->refresh();
  return snapshot_processes(pids, *table, is_whitelisted_, self_pid_);
}

}  // namespace tidora
