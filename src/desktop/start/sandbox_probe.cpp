/*
 * Builds and prints a report of what this process can reach: each folder in a fixed table is
 * classed as readable, blocked or absent, the process table is read two ways, a folder grant is
 * made and used on the Documents folder, and one health reading is taken. Every system access goes
 * through `ProbeEnv`, so `build_probe_report` can run against a fake. The report is turned into
 * JSON by `probe_report_to_json` and into printed chunks by `probe_output`, which adds a verdict
 * and summary lines. `probe_sandbox` chains these and writes the chunks.
 */
#include "desktop/start/sandbox_probe.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/json.h"
#include "engine/cache/cache_scanners.h"
#include "desktop/app_config.h"
#include "desktop/commands/folder_access_commands.h"

namespace tidora {
namespace {

// The process table's name in the report ("procfs_count") and in the summary ("procfs=").
constexpr std::string_view kReaderName = "procfs";
// Stored as `sysctl_error` when the kernel refuses the process id list.
constexpr std::string_view kProcessListRefused = "sysctl(KERN_PROC_ALL) 被拒";

// Built once on first use and kept for the program's life; entries with `in_home` hold paths
// relative to the home folder, the rest hold absolute paths.
const std::vector<ProbeTarget>& targets() {
  static const std::vector<ProbeTarget> table = {
      {"own_container", "应用自己的沙箱 container", {"沙箱内可写（探针自身的对照组）"}, true,
       "Library/Containers/com.quillon.tidora/Data"},
      {"applications", "/Applications 应用列表", {"应用列表", "应用卸载", "应用体积分析"}, false,
       "/Applications"},
      {"user_applications", "~/Applications", {"应用列表"}, true, "Applications"},
      {"user_caches", "用户缓存 ~/Library/Caches", {"缓存清理", "可释放空间"}, true, "Library/Caches"},
      {"user_logs", "用户日志 ~/Library/Logs", {"日志清理"}, true, "Library/Logs"},
      {"xcode_derived", "Xcode 编译缓存", {"开发者缓存清理"}, true, "Library/Developer/Xcode"},
      {"npm_cache", "npm 缓存 ~/.npm", {"npm 缓存清理"}, true, ".npm"},
      {"cargo_registry", "Rust 工具链 ~/.cargo", {"Rust 缓存清理"}, true, ".cargo"},
      {"trash", "废纸篓 ~/.Trash", {"清空废纸篓"}, true, ".Trash"},
      {"downloads", "下载目录 ~/Downloads", {"过期下载清理"}, true, "Downloads"},
      {"documents", "文档 ~/Documents", {"大文件扫描"}, true, "Documents"},
      {"other_containers", "其他应用的 container ~/Library/Containers", {"应用残留清理"}, true,
       "Library/Containers"},
      {"homebrew", "Homebrew /usr/local", {"brew 缓存清理"}, false, "/usr/local"},
      {"system_caches", "系统缓存 /Library/Caches", {"系统缓存清理"}, false, "/Library/Caches"},
      {"system_app_support", "系统配置 /Library/Application Support", {"系统配置清理"}, false,
       "/Library/Application Support"},
  };
  return table;
}

// Puts `sep` before every item but the first, e.g. {"a","b","c"} with "、" gives "a、b、c"; an empty
// list gives "".
std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty() || &item != &items.front()) out += sep;
    out += item;
  }
  return out;
}

// Home-relative targets are skipped entirely when the real home is unknown. Status: no readable
// metadata gives Absent, metadata without a listing gives Blocked, a listing gives Readable even
// with 0 entries.
std::vector<ProbeFinding> examine_folders(ProbeEnv& env, const std::optional<std::string>& real) {
  std::vector<ProbeFinding> findings;
  for (const auto& target : targets()) {
    std::string path;
    if (!target.in_home) {
      path = std::string(target.path);
    } else if (real) {
      path = join_home(*real, target.path);
    } else {
      continue;
    }
    const bool has_metadata = env.metadata_readable(path);
    const auto entries = env.count_entries(path);
    ProbeStatus status = ProbeStatus::Absent;
    if (has_metadata) status = entries ? ProbeStatus::Readable : ProbeStatus::Blocked;
    ProbeFinding finding{std::string(target.key), std::string(target.label), path, status, entries, {}};
    for (auto gate : target.gates) finding.gates.emplace_back(gate);
    findings.push_back(std::move(finding));
  }
  return findings;
}

// Fills the counts from three sources (the reader, the kernel id list, the direct walk), then the
// top three by memory, the executable-path samples and the self-signal check.
void examine_processes(ProbeEnv& env, ProcessProbe& out) {
  out.reader_count = env.reader_process_count();
  if (const auto ids = env.process_ids()) {
    out.sysctl_count = ids->size();
  } else {
    out.sysctl_error = std::string(kProcessListRefused);
  }
  // A second, separate read of the list, as a caller walking the table would make.
  const auto pids = env.process_ids().value_or(std::vector<std::uint32_t>{});
  // When the id list is refused the walk gets no pids, so `snapshot_count` is 0.
  auto records = env.walk_processes(pids);
  out.snapshot_count = records.size();
  // Largest resident size first; the stable sort keeps walk order among equal sizes.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.resident_bytes > b.resident_bytes;
  });
  for (const auto& record : records) {
    // At most three entries each for `top_by_memory` and `exe_samples`, while `with_exe_path`
    // counts every record that has a path.
    if (out.top_by_memory.size() < 3) out.top_by_memory.emplace_back(record.name, record.resident_bytes);
    if (record.exe_path) {
      ++out.with_exe_path;
      if (out.exe_samples.size() < 3) out.exe_samples.push_back(*record.exe_path);
    }
  }
  out.can_signal_self = env.can_signal_self();
}

// Maps a bookmark failure to a key and a reason text for the report; unlisted values give two
// empty strings.
std::pair<std::string_view, std::string_view> failure_text(BookmarkFailure failure) {
  switch (failure) {
    case BookmarkFailure::Decode:
      return {"access.error.decode", "base64 解码失败"};
    case BookmarkFailure::Resolve:
      return {"access.error.resolve",
              "URLByResolvingBookmarkData 返回 nil：书签损坏、路径已不存在，或 entitlement 未生效"};
    case BookmarkFailure::AccessNotGranted:
      return {"access.error.accessNotGranted",
              "解析成功但 startAccessing 返回 false：书签背后没有用户授权"};
  }
  return {"", ""};
}

// Whether a folder grant can be made, resolved and used, tried on <HOME>/Documents.
void examine_bookmarks(ProbeEnv& env, const std::optional<std::string>& home, ProcessProbe& out) {
  // An empty HOME names no folder; joining it would create "/Documents" instead.
  if (!home || home->empty()) {
    out.bookmark_error = "拿不到 $HOME";
    return;
  }
  const std::string folder = join_home(*home, "Documents");
  // The folder is created first so a bookmark can be made even where Documents does not exist yet.
  if (auto made = env.create_dir_all(folder); !made) {
    out.bookmark_error = fmt::format("准备探针目录失败：{}", made.error().text());
    return;
  }
  const auto bookmark = env.create_bookmark(folder);
  if (!bookmark) {
    out.bookmark_error = "创建书签被拒";
    return;
  }
  // Resolving without a scope first tells a bad bookmark apart from missing access.
  const std::string_view note =
      env.resolve_plain(*bookmark)
          ? "已排除「创建掩码写错」这一原因"
          : "连不带 scope 的同一书签都解析不了 → 问题比掩码更靠前（书签损坏或 entitlement 未生效）";
  // The plain resolve above only picks the note; whether it succeeded or not, the scoped open
  // decides the outcome.
  auto access = env.open_scoped(*bookmark);
  if (!access) {
    const auto [key, reason] = failure_text(access.error());
    out.bookmark_error = fmt::format("卡在 {} —— {}（{}）", key, reason, note);
    return;
  }
  const std::string path = access->path();
  // The listing has to happen while the scoped access is still open, so access is stopped only
  // after counting.
  const bool listed = env.count_entries(path).has_value();
  stop_folder_access(std::move(*access));
  if (listed) {
    out.bookmark_supported = true;
    out.bookmark_path = path;
  } else {
    out.bookmark_error = "拿到作用域但仍读不了目录 —— startAccessing 没生效";
  }
}

// Blocked lists every folder with status Blocked; usable keeps only readable folders with at least
// one entry, so a readable but empty folder is named in neither list.
std::string verdict(const ProbeReport& report) {
  std::vector<std::string> blocked;
  std::vector<std::string> usable;
  for (const auto& f : report.findings) {
    if (f.status == ProbeStatus::Blocked) blocked.push_back(f.key);
    if (f.status == ProbeStatus::Readable && f.entries.value_or(0) > 0) usable.push_back(f.key);
  }
  // A redirected HOME takes precedence over the other two verdicts, whatever the usable list
  // holds.
  if (report.home_is_container) {
    return fmt::format(
        "$HOME 被沙箱重定向到应用自己的 container —— 用户数据路径解析到了空目录，0 条目是路径问题，"
        "不是权限问题，授权也解决不了。受影响：{}。正确解法是用 security-scoped bookmark 拿到真实 "
        "home 下的路径。",
        join_texts(blocked, "、"));
  }
  if (!blocked.empty()) return fmt::format("以下路径不可达，需要用户授权：{}", join_texts(blocked, "、"));
  return fmt::format("路径可达性正常，可用：{}", join_texts(usable, "、"));
}

// Absent text becomes JSON null rather than an empty string.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// The span views the static table, so it stays valid for the whole program.
std::span<const ProbeTarget> probe_targets() { return targets(); }

std::string_view probe_status_text(ProbeStatus status) {
  switch (status) {
    case ProbeStatus::Readable:
      return "readable";
    case ProbeStatus::Blocked:
      return "blocked";
    case ProbeStatus::Absent:
      return "absent";
  }
  return "absent";
}

// Folders are checked against the password database's home, while the grant test uses the raw
// HOME; `home_is_container` needs both to be known.
ProbeReport build_probe_report(ProbeEnv& env) {
  ProbeReport report;
  report.home_env = env.home_env();
  report.real_home = env.real_home();
  report.home_is_container = report.home_env && report.real_home &&
                             home_in_container(*report.home_env, *report.real_home);
  report.findings = examine_folders(env, report.real_home);
  examine_processes(env, report.processes);
  examine_bookmarks(env, report.home_env, report.processes);
  const SystemHealth health = env.read_health();
  // A reading counts as believable only when both total memory and total disk are above zero.
  report.health_readable = health.memory_total_mb > 0 && health.disk_total_gb > 0;
  return report;
}

Json probe_report_to_json(const ProbeReport& report) {
  Json findings = Json::array();
  for (const auto& f : report.findings) {
    Json item = Json::object();
    item["key"] = f.key;
    item["label"] = f.label;
    item["path"] = f.path;
    item["status"] = probe_status_text(f.status);
    item["entries"] = f.entries ? Json(*f.entries) : Json(nullptr);
    item["gates"] = f.gates;
    findings.push_back(std::move(item));
  }
  const ProcessProbe& p = report.processes;
  Json top = Json::array();
  for (const auto& [name, bytes] : p.top_by_memory) top.push_back(Json::array({name, bytes}));
  Json processes = Json::object();
  // The key comes from `kReaderName`, giving "procfs_count".
  processes[fmt::format("{}_count", kReaderName)] = p.reader_count;
  processes["sysctl_count"] = p.sysctl_count ? Json(*p.sysctl_count) : Json(nullptr);
  processes["sysctl_error"] = optional_text(p.sysctl_error);
  processes["can_signal_self"] = p.can_signal_self;
  processes["snapshot_count"] = p.snapshot_count;
  processes["top_by_memory"] = std::move(top);
  processes["with_exe_path"] = p.with_exe_path;
  processes["exe_samples"] = p.exe_samples;
  processes["bookmark_supported"] = p.bookmark_supported;
  processes["bookmark_path"] = optional_text(p.bookmark_path);
  processes["bookmark_error"] = optional_text(p.bookmark_error);

  Json out = Json::object();
  out["flavor"] = kBuildFlavor;
  out["home_env"] = optional_text(report.home_env);
  out["real_home"] = optional_text(report.real_home);
  out["home_is_container"] = report.home_is_container;
  out["findings"] = std::move(findings);
  out["processes"] = std::move(processes);
  out["health_readable"] = report.health_readable;
  return out;
}

// Each element is written and flushed separately by `probe_sandbox`; the top-by-memory line is
// left out when no process was walked.
std::vector<std::string> probe_output(const ProbeReport& report) {
  const ProcessProbe& p = report.processes;
  std::vector<std::string> out;
  out.push_back(fmt::format("{}\n", json_dump_pretty(probe_report_to_json(report))));
  out.push_back(fmt::format("\n结论：{}\n", verdict(report)));
  out.push_back(fmt::format(
      "进程可见性：{}={} / sysctl={}（{}）/ 自建快照={} / 能给自己发信号={}\n", kReaderName,
      p.reader_count, p.sysctl_count ? fmt::format("Some({})", *p.sysctl_count) : "None",
      p.sysctl_error.value_or("读取成功"), p.snapshot_count, p.can_signal_self));
  if (!p.top_by_memory.empty()) {
    std::vector<std::string> top;
    for (const auto& [name, bytes] : p.top_by_memory) {
      // Bytes are shown in whole MiB, e.g. 3145728 bytes gives "3MB".
      top.push_back(fmt::format("{}={:.0f}MB", name, static_cast<double>(bytes) / 1048576.0));
    }
    out.push_back(fmt::format("内存占用最高的三个：{}\n", join_texts(top, "、")));
  }
  out.push_back(fmt::format("可执行路径：{}/{} 个进程拿得到，样例 {}\n", p.with_exe_path,
                            p.snapshot_count, join_texts(p.exe_samples, "、")));
  out.push_back(fmt::format(
      "文件夹授权能力：{}\n",
      p.bookmark_supported
          ? fmt::format("security-scoped bookmark 往返成功（{}）—— 「授权目录」这条路可用",
                        p.bookmark_path.value_or(""))
          : fmt::format("不可用：{}", p.bookmark_error.value_or(""))));
  out.push_back(fmt::format("系统健康读数可信：{}\n", report.health_readable));
  return out;
}

// Flushing after each chunk puts every part of the report out even if the process ends before the
// last chunk.
void probe_sandbox(ProbeEnv& env, std::FILE* out) {
  for (const auto& chunk : probe_output(build_probe_report(env))) {
    std::fwrite(chunk.data(), 1, chunk.size(), out);
    std::fflush(out);
  }
}

void probe_sandbox() {
  auto env = new_system_probe_env();
  probe_sandbox(*env, stdout);
}

// Null entries are skipped, and only an exact match counts, so "--probe-sandboxx" does not.
bool has_probe_sandbox_switch(std::span<const char* const> args) {
  return std::any_of(args.begin(), args.end(), [](const char* arg) {
    return arg != nullptr && std::strcmp(arg, "--probe-sandbox") == 0;
  });
}

}  // namespace tidora
