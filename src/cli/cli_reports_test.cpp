/*
 * Pins the exact text of both reports: column widths, rounding, the tail that each mode picks, and
 * the escaping of text that comes from other programs. cache_item and process_row build minimal
 * inputs with derived keys, so expected lines can be written out literally. Tests compare whole
 * reports where the layout is the subject, and use ends_with or find where only the tail or one
 * line matters.
 */
#include "cli/cli_reports.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/text.h"
#include "support/terminal_text.h"

namespace tidora {
namespace {

// Both keys get distinct prefixes so the label line and the description line can be told apart.
// The parameters stay empty and print as "[]".
CacheItem cache_item(std::string key, std::uint64_t size, bool selected, CacheSafety safety) {
  CacheItem item;
  item.label_key = "cache.item." + key;
  item.description_key = "cache.desc." + key;
  item.size_bytes = size;
  item.default_select = selected;
  item.safety = safety;
  return item;
}

// Every row starts with risk Safe and the zombie reason without parameters, so its reason line is
// the bare key unless a test changes it.
ProcessRow process_row(std::uint32_t pid, std::string name, double memory_mb, float cpu, bool selected) {
  ProcessRow row;
  row.pid = pid;
  row.name = std::move(name);
  row.memory_mb = memory_mb;
  row.cpu_percent = cpu;
  row.default_select = selected;
  row.risk = ProcessRisk::Safe;
  row.reason_key = "process.reason.zombie";
  return row;
}

// 1572864 bytes (1.5 MiB) shows as 2 MB and 524288 bytes (0.5 MiB) as 0 MB, both ties rounded to
// even. 3 GiB shows as 3072 MB, and the total of 3 GiB plus 2 MiB shows as 3.00 GB.
TEST(CacheReport, ScanOnlyListsItemsWithSizesRoundedToEvenAndQuotedParams) {
  CliCacheOutcome outcome;
  outcome.items.push_back(cache_item("xcodeDerivedData", 1572864, true, CacheSafety::Safe));
  CacheItem stale = cache_item("staleNodeModules", 524288, false, CacheSafety::Medium);
  stale.label_params = {{"name", "app \"x\"\t"}};
  stale.description_params = {{"path", "/p/a\\b\n\x1b"}};
  outcome.items.push_back(stale);
  outcome.items.push_back(cache_item("pipCache", 1073741824ull * 3, false, CacheSafety::Low));
  EXPECT_EQ(format_cache_report(outcome, true),
            "发现 3 项，共计 3.00 GB\n"
            "------------------------------------------\n"
            "[*]        2 MB  cache.item.xcodeDerivedData []\n"
            "       风险: 安全 · cache.desc.xcodeDerivedData []\n"
            "[ ]        0 MB  cache.item.staleNodeModules [(\"name\", \"app \\\"x\\\"\\t\")]\n"
            "       风险: 谨慎 · cache.desc.staleNodeModules [(\"path\", \"/p/a\\\\b\\n\\u{1b}\")]\n"
            "[ ]     3072 MB  cache.item.pipCache []\n"
            "       风险: 低风险 · cache.desc.pipCache []\n"
            "\n"
            "当前为仅扫描模式。\n");
}

TEST(CacheReport, EmptyListAndNothingSelected) {
  EXPECT_EQ(format_cache_report({}, true), "没有匹配的可清理项。\n");
  EXPECT_EQ(format_cache_report({}, false), "没有匹配的可清理项。\n");
  CliCacheOutcome outcome;
  outcome.items.push_back(cache_item("xcodeArchives", 2048, false, CacheSafety::Medium));
  // 2048 bytes prints as 0.00 GB and 0 MB. selected stays 0, so a non-scan run still ends with the
  // nothing-selected line.
  EXPECT_EQ(format_cache_report(outcome, false),
            "发现 1 项，共计 0.00 GB\n"
            "------------------------------------------\n"
            "[ ]        0 MB  cache.item.xcodeArchives []\n"
            "       风险: 谨慎 · cache.desc.xcodeArchives []\n"
            "\n"
            "没有默认选中的安全项可清理。\n");
}

TEST(CacheReport, CleanPrintsTheOutcomeAndEveryItemResult) {
  CliCacheOutcome outcome;
  outcome.items.push_back(cache_item("npmCache", 3 * 1048576, true, CacheSafety::Safe));
  outcome.items.push_back(cache_item("yarnCache", 1048576, true, CacheSafety::Safe));
  outcome.selected = 2;
  CacheCleanSummary summary;
  summary.reports.push_back({"npm-cache", "cache.item.npmCache", {}, true, 3 * 1048576, 12, std::nullopt});
  // Two results of one key: only their parameters tell them apart.
  summary.reports.push_back({"app-a", "cache.item.appCache", {{"app", "editor"}}, true, 0, 3, std::nullopt});
  summary.reports.push_back({"app-b", "cache.item.appCache", {{"app", "mail \"x\""}}, true, 0, 4, std::nullopt});
  summary.reports.push_back({"yarn-cache", "cache.item.yarnCache", {}, false, 0, 0,
                             user_error_new(codes::kCacheBusyAppSkipped, "yarn 正在运行，已跳过")});
  // These counts deliberately disagree with the four results (three OK, one FAIL), which shows
  // that the header prints the summary's counts as given.
  summary.deleted_bytes = 3 * 1048576;
  summary.success_count = 1;
  summary.fail_count = 1;
  outcome.summary = summary;
  // With reclaimed_bytes unset, the line reads "无法测量", and 3 MiB deleted reads "3 MB".
  const std::string tail =
      "\n"
      "开始清理 2 项默认安全项...\n"
      "完成：成功 1 项，失败 1 项，已删除 3 MB，实测释放 无法测量\n"
      "  [OK] cache.item.npmCache [] · 12 ms\n"
      "  [OK] cache.item.appCache [(\"app\", \"editor\")] · 3 ms\n"
      "  [OK] cache.item.appCache [(\"app\", \"mail \\\"x\\\"\")] · 4 ms\n"
      "  [FAIL] cache.item.yarnCache [] · 0 ms\n"
      "       yarn 正在运行，已跳过\n";
  std::string report = format_cache_report(outcome, false);
  EXPECT_TRUE(report.ends_with(tail)) << report;

  // Once the measured value is set, it is printed through format_size: 5 MiB becomes "5 MB".
  outcome.summary->reclaimed_bytes = 5 * 1048576;
  report = format_cache_report(outcome, false);
  EXPECT_NE(report.find("已删除 3 MB，实测释放 5 MB\n"), std::string::npos) << report;

  // An item's error can carry a path or a clean command's output: escapes stay visible.
  outcome.summary->reports[3].error = user_error_new(ErrorCode("delete_failed"), "任务失败: \x1b[31merr\x1b[0m\r");
  report = format_cache_report(outcome, false);
  EXPECT_TRUE(report.ends_with("       任务失败: \\u{1b}[31merr\\u{1b}[0m\\u{d}\n")) << report;
}

// 0.4 MB rounds to 0, and 2048.5 MB to 2048 (tie to even). A CPU of 1234.5 overflows width 5, and
// 5.25 prints as 5.2 (tie to even). The reason parameters keep their order.
TEST(ProcessReport, RowsWithFieldWidthsReasonsAndScanOnlyLine) {
  CliProcessOutcome outcome;
  ProcessRow idle = process_row(4242, "Slack Helper", 0.4, 1234.5f, false);
  idle.risk = ProcessRisk::Low;
  idle.reason_key = "process.reason.idle";
  idle.reason_params = {{"uptime_min", "42"}, {"x", "y"}};
  outcome.rows.push_back(idle);
  ProcessRow dev = process_row(7, "node", 2048.5, 5.25f, true);
  dev.risk = ProcessRisk::Dev;
  dev.reason_key = "process.reason.devTool";
  outcome.rows.push_back(dev);
  EXPECT_EQ(format_process_report(outcome, true),
            "发现 2 个进程优化项\n"
            "------------------------------------------\n"
            "[ ] PID   4242       0 MB  1234.5%  Slack Helper\n"
            "       风险: 低风险 · process.reason.idle(uptime_min=42, x=y)\n"
            "[*] PID      7    2048 MB    5.2%  node\n"
            "       风险: 开发者确认 · process.reason.devTool\n"
            "\n"
            "当前为仅扫描模式。\n");
  EXPECT_EQ(format_process_report({}, true), "没有匹配的进程优化项。\n");
  EXPECT_EQ(format_process_report({}, false), "没有匹配的进程优化项。\n");
}

TEST(Reports, OutsideTextIsEscapedWhereverItIsPrinted) {
  // Each raw text from the shared table is placed in every spot where outside text reaches a
  // report, and must come out exactly as its shown form.
  for (const auto& [raw, shown] : testing::kHostileTerminalText) {
    SCOPED_TRACE(shown);
    // A process's name and reason, the name and outcome of its termination.
    CliProcessOutcome processes;
    ProcessRow row = process_row(300, raw, 1, 0, true);
    row.reason_params = {{"name", raw}};
    processes.rows.push_back(row);
    processes.selected = 1;
    TerminationReport report;
    // format_process_report reads only items, so the outcome counts come from their success flags.
    report.items.push_back({raw, user_error_new(ErrorCode("kill_failed"), "失败: " + raw), 300, false});
    report.failed = {300};
    processes.report = report;
    // A memory of 1 prints as "1 MB" and a CPU of 0 as "0.0%". The row is marked [*] because
    // default_select is true.
    EXPECT_EQ(format_process_report(processes, false),
              "发现 1 个进程优化项\n"
              "------------------------------------------\n"
              "[*] PID    300       1 MB    0.0%  " + shown + "\n"
              "       风险: 安全 · process.reason.zombie(name=" + shown + ")\n"
              "\n"
              "开始处理 1 个默认安全进程...\n"
              "  [FAIL] " + shown + " (PID 300) · 失败: " + shown + "\n"
              "完成：成功 0 个，失败 1 个。\n");

    // A cache item's parameters and the error of its clean.
    CliCacheOutcome caches;
    CacheItem item = cache_item("npmCache", 1048576, true, CacheSafety::Safe);
    item.label_params = {{"path", raw}};
    caches.items.push_back(item);
    caches.selected = 1;
    // A default summary prints zero counts and sizes in the outcome line. Only the single failed
    // result matters here.
    caches.summary = CacheCleanSummary{};
    CacheItemResult failed;
    failed.label_key = item.label_key;
    failed.label_params = item.label_params;
    failed.error = user_error_new(ErrorCode("delete_failed"), raw);
    caches.summary->reports.push_back(failed);
    const std::string text = format_cache_report(caches, false);
    // The result line lists the parameters exactly as the item's line does.
    const std::string listed = debug_pair_list(item.label_params);
    EXPECT_NE(text.find("MB  cache.item.npmCache " + listed + "\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("  [FAIL] cache.item.npmCache " + listed + " · 0 ms\n       " + shown + "\n")) << text;
    // Parameters are quoted (a line feed shows as \n there), and nothing gets through bare.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9) << text;
    // None of these byte sequences may appear bare anywhere in the report.
    for (const std::string_view bare : {"\x1b", "\x07", "\r", "\t", "\xe2\x80\xae", "\xc2\x9b", "\xe2\x80\xa8"}) {
      EXPECT_EQ(text.find(bare), std::string::npos) << text;
    }
  }
}

TEST(ProcessReport, ControlCharactersInNamesCannotReachTheTerminal) {
  CliProcessOutcome outcome;
  outcome.rows.push_back(process_row(300, "evil\x1b]0;pwned\x07\r\nname\t", 1, 0, true));
  outcome.selected = 1;
  TerminationReport report;
  report.items.push_back({"evil\x1b[2J", user_error_new(ErrorCode("kill_failed"), "无法终止 evil\x1b[2J"), 300, false});
  report.failed = {300};
  outcome.report = report;
  const std::string text = format_process_report(outcome, false);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_NE(text.find("  evil\\u{1b}]0;pwned\\u{7}\\u{d}\\u{a}name\\u{9}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  [FAIL] evil\\u{1b}[2J (PID 300) · 无法终止 evil\\u{1b}[2J\n"), std::string::npos) << text;
  // Other characters stay as they are.
  outcome.rows[0].name = "微信 \"Helper\" \\";
  EXPECT_NE(format_process_report(outcome, true).find("  微信 \"Helper\" \\\n"), std::string::npos);
}

TEST(ProcessReport, TerminationOutcomeCountsItemsAndSelectedZero) {
  CliProcessOutcome outcome;
  outcome.rows.push_back(process_row(300, "a", 1, 0, true));
  outcome.rows.push_back(process_row(301, "b", 1, 0, true));
  // Both rows are default-selected, but outcome.selected is still 0, and that count alone decides
  // the tail.
  EXPECT_TRUE(format_process_report(outcome, false).ends_with("\n\n没有默认选中的安全进程可终止。\n"));
  outcome.selected = 2;
  TerminationReport report;
  // A successful item still carries a message built with user_error_new, and its OK line prints
  // it.
  report.items.push_back({"a", user_error_new(ErrorCode("kill_terminated"), "已终止"), 300, true});
  report.items.push_back({"b", user_error_new(ErrorCode("kill_permission_denied"), "权限不足"), 301, false});
  outcome.report = report;
  EXPECT_TRUE(format_process_report(outcome, false)
                  .ends_with("\n\n开始处理 2 个默认安全进程...\n"
                             "  [OK] a (PID 300) · 已终止\n"
                             "  [FAIL] b (PID 301) · 权限不足\n"
                             "完成：成功 1 个，失败 1 个。\n"))
      << format_process_report(outcome, false);
}

}  // namespace
}  // namespace tidora
