/*
 * Builds the text reports that the cache and process commands print, and returns them rather than
 * writing them. Each report has a header with the item count, the rule line, and two lines per
 * cache item or process row, then a tail chosen by mode: the scan-only line, the nothing-selected
 * line, or the outcome of the run. Parameters of cache items go through debug_pair_list, which
 * quotes them. Process names, reasons and termination messages, and cache error messages, go
 * through escape_control_chars.
 */
#include "cli/cli_reports.h"

#include <fmt/format.h>

#include "cli/cli.h"
#include "core/text.h"
#include "engine/cache/cache_scan.h"

namespace tidora {
namespace {

// The separator printed under the header line of both reports.
constexpr std::string_view kRule = "------------------------------------------\n";

}  // namespace

std::string_view cache_safety_label(CacheSafety safety) {
  switch (safety) {
    case CacheSafety::Safe: return "安全";
    case CacheSafety::Low: return "低风险";
    case CacheSafety::Medium: return "谨慎";
  }
  // Reached only by a value that matches none of the cases, such as one cast from an out-of-range
  // integer; the label is then empty.
  return "";
}

std::string_view process_risk_label(ProcessRisk risk) {
  switch (risk) {
    case ProcessRisk::Safe: return "安全";
    case ProcessRisk::Low: return "低风险";
    case ProcessRisk::Dev: return "开发者确认";
    case ProcessRisk::Hidden: return "隐藏";
  }
  return "";
}

// Parameter names and values are joined as given, with no escaping; format_process_report escapes
// the whole result. For example, key "process.reason.idle" with {uptime_min, 42} and {x, y} gives
// "process.reason.idle(uptime_min=42, x=y)".
std::string process_reason_text(const ProcessRow& row) {
  if (row.reason_params.empty()) return row.reason_key;
  std::string out = row.reason_key + "(";
  for (std::size_t i = 0; i < row.reason_params.size(); ++i) {
    if (i > 0) out += ", ";
    out += row.reason_params[i].first + "=" + row.reason_params[i].second;
  }
  out += ")";
  return out;
}

std::string format_cache_report(const CliCacheOutcome& outcome, bool scan_only) {
  // An empty list gives this single line in both modes, with no header or rule.
  if (outcome.items.empty()) return "没有匹配的可清理项。\n";
  // Bytes that two overlapping items both hold count once.
  const std::uint64_t total = distinct_total_bytes(outcome.items);
  // 1073741824 is 2^30, so the total prints in GB with two decimals: 3 GiB plus 2 MiB shows as
  // 3.00 GB.
  std::string out = fmt::format("发现 {} 项，共计 {:.2f} GB\n", outcome.items.size(),
                                static_cast<double>(total) / 1073741824.0);
  out += kRule;
  for (const CacheItem& item : outcome.items) {
    // Sizes print as whole MiB, right-aligned to width 8, and ties round to even: 1572864 bytes
    // (1.5 MiB) shows as 2 and 524288 bytes (0.5 MiB) shows as 0.
    out += fmt::format("{} {:>8.0f} MB  {} {}\n", item.default_select ? "[*]" : "[ ]",
                       static_cast<double>(item.size_bytes) / 1048576.0, item.label_key,
                       debug_pair_list(item.label_params));
    out += fmt::format("       风险: {} · {} {}\n", cache_safety_label(item.safety),
                       item.description_key, debug_pair_list(item.description_params));
  }
  out += "\n";
  // Scan-only mode stops after the list and reads neither selected nor summary.
  if (scan_only) return out + "当前为仅扫描模式。\n";
  // A zero count and a missing summary give the same line, so a summary that comes with selected 0
  // is not printed.
  if (outcome.selected == 0 || !outcome.summary) return out + "没有默认选中的安全项可清理。\n";

  const CacheCleanSummary& summary = *outcome.summary;
  out += fmt::format("开始清理 {} 项默认安全项...\n", outcome.selected);
  // The counts come from the summary as given and are not recounted from its results. An absent
  // reclaimed_bytes prints as "无法测量".
  out += fmt::format("完成：成功 {} 项，失败 {} 项，已删除 {}，实测释放 {}\n", summary.success_count,
                     summary.fail_count, format_size(summary.deleted_bytes),
                     summary.reclaimed_bytes ? format_size(*summary.reclaimed_bytes) : "无法测量");
  for (const CacheItemResult& result : summary.reports) {
    // The parameters, as in the item list, tell apart the items that share a key (one
    // application cache from another).
    out += fmt::format("  [{}] {} {} · {} ms\n", result.success ? "OK" : "FAIL", result.label_key,
                       debug_pair_list(result.label_params), result.duration_ms);
    // An item's error may carry a path or a clean command's own output.
    if (result.error) out += fmt::format("       {}\n", escape_control_chars(result.error->message));
  }
  return out;
}

std::string format_process_report(const CliProcessOutcome& outcome, bool scan_only) {
  // As in the cache report, an empty list gives one line whatever the mode.
  if (outcome.rows.empty()) return "没有匹配的进程优化项。\n";
  std::string out = fmt::format("发现 {} 个进程优化项\n", outcome.rows.size());
  out += kRule;
  for (const ProcessRow& row : outcome.rows) {
    // The widths are minimums: a CPU of 1234.5 overflows width 5 and prints in full.
    out += fmt::format("{} PID {:>6}  {:>6.0f} MB  {:>5.1f}%  {}\n", row.default_select ? "[*]" : "[ ]",
                       row.pid, row.memory_mb, row.cpu_percent, escape_control_chars(row.name));
    // The whole reason text is escaped here, because process_reason_text does not escape its
    // parameter values.
    out += fmt::format("       风险: {} · {}\n", process_risk_label(row.risk),
                       escape_control_chars(process_reason_text(row)));
  }
  out += "\n";
  if (scan_only) return out + "当前为仅扫描模式。\n";
  if (outcome.selected == 0 || !outcome.report) return out + "没有默认选中的安全进程可终止。\n";

  out += fmt::format("开始处理 {} 个默认安全进程...\n", outcome.selected);
  std::size_t succeeded = 0;
  for (const TerminationItem& item : outcome.report->items) {
    if (item.success) ++succeeded;
    out += fmt::format("  [{}] {} (PID {}) · {}\n", item.success ? "OK" : "FAIL",
                       escape_control_chars(item.name), item.pid,
                       escape_control_chars(item.result.message));
  }
  // succeeded counts only items of this loop, so the subtraction cannot go below zero. The header
  // line above prints outcome.selected rather than the item count.
  out += fmt::format("完成：成功 {} 个，失败 {} 个。\n", succeeded, outcome.report->items.size() - succeeded);
  return out;
}

}  // namespace tidora
