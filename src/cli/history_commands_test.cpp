/*
 * Tests the pure parts of the history and whitelist commands without opening a store: argument
 * parsing, operation labels and the two text formatters. The table cases compare whole results,
 * relying on the defaulted equality of the command structs and of std::expected. The escaping
 * tests feed the shared strings in testing::kHostileTerminalText into every printed field and
 * expect their escaped form there.
 */
#include "cli/history_commands.h"

#include <gtest/gtest.h>

#include "support/terminal_text.h"

namespace tidora {
namespace {

using namespace std::chrono;

TEST(WhitelistArgs, ParseIntoCommandsOrUsageMessages) {
  struct Case {
    std::vector<std::string> operands;
    std::expected<WhitelistCommand, std::string> expected;
  };
  const auto usage = [](std::string message) { return std::unexpected(std::move(message)); };
  // Covers sign handling, both int64 limits and one past the maximum. It also covers inputs that
  // must be rejected: an empty id, a lone sign, a double sign, a leading space and a non-ASCII
  // digit.
  const Case cases[] = {
      {{}, WhitelistList{}},
      {{"list", "extra"}, WhitelistList{}},
      {{"add", "process", "node"}, WhitelistAdd{"process", "node", ""}},
      {{"add", "path", "/tmp/x", "my", "long", " note"}, WhitelistAdd{"path", "/tmp/x", "my long  note"}},
      {{"add", "process"}, usage("用法：--whitelist add <kind> <value> [note]")},
      {{"remove", "+7"}, WhitelistRemove{7}},
      {{"remove", "-3", "ignored"}, WhitelistRemove{-3}},
      {{"remove", "9223372036854775807"}, WhitelistRemove{9223372036854775807}},
      {{"remove", "-9223372036854775808"}, WhitelistRemove{std::numeric_limits<std::int64_t>::min()}},
      {{"remove"}, usage("用法：--whitelist remove <id>")},
      {{"remove", "9223372036854775808"}, usage("白名单 id 无效: 9223372036854775808")},
      {{"remove", "1x"}, usage("白名单 id 无效: 1x")},
      {{"remove", ""}, usage("白名单 id 无效: ")},
      {{"remove", "+"}, usage("白名单 id 无效: +")},
      {{"remove", "+-3"}, usage("白名单 id 无效: +-3")},
      {{"remove", " 3"}, usage("白名单 id 无效:  3")},
      {{"remove", "٣"}, usage("白名单 id 无效: ٣")},
      {{"LIST"}, usage("未知的 whitelist 子命令: LIST")},
  };
  for (const auto& c : cases) {
    // The last operand labels a failing case, or '(none)' when the list is empty.
    EXPECT_EQ(parse_whitelist_args(c.operands), c.expected)
        << (c.operands.empty() ? "(none)" : c.operands.back());
  }
}

// Case matters: 'Docker' and the empty text both fall to the unknown label.
TEST(HistoryReport, LabelsOperationsByExactText) {
  const std::pair<const char*, const char*> cases[] = {
      {"cache", "缓存清理"},          {"cache_clean", "缓存清理"},   {"docker", "Docker 清理"},
      {"Docker", "未知操作"},         {"process", "进程清理"},       {"process_kill", "进程清理"},
      {"app_quit", "强制退出应用"},   {"app_terminate", "强制退出应用"},
      {"app_force_quit", "强制退出应用"}, {"app_graceful_quit", "应用优雅退出"},
      {"uninstall", "应用卸载"},      {"app_uninstall", "应用卸载"}, {"", "未知操作"},
  };
  for (const auto& [operation, label] : cases) {
    EXPECT_EQ(history_operation_label(operation), label) << operation;
  }
}

TEST(HistoryReport, PrintsUtcTimesStatusSizeAndDetail) {
  EXPECT_EQ(format_history_report({}), "还没有历史记录。\n");

  // Built with designated initializers: assigning literals to these strings trips a false
  // -Wrestrict of g++ 12 at -O3.
  const HistoryEntry freed{
      .timestamp = sys_days{2026y / January / 31} + hours{23} + minutes{30} + milliseconds{999},
      .operation = "cache_clean",
      .target = "3 个缓存项",
      .freed_bytes = 1536,
      .success = true,
      .detail = "成功 3 个，失败 0 个",
  };
  // A failed row with no freed bytes and no detail prints only its status line.
  const HistoryEntry plain{
      .timestamp = sys_days{2025y / December / 1}, .operation = "Docker", .target = "t"};
  // The 999 ms are dropped by the seconds-only time format, and 1536 bytes show as '2 KB'. Rows
  // keep the order in which they were given.
  EXPECT_EQ(format_history_report({freed, plain}),
            "Tidora CLI v1.0.1\n"
            "==========================================\n"
            "最近 2 条历史：\n"
            "------------------------------------------\n"
            "[2026-01-31 23:30:00] 缓存清理 · 3 个缓存项\n"
            "       成功 · 释放 2 KB\n"
            "       成功 3 个，失败 0 个\n"
            "[2025-12-01 00:00:00] 未知操作 · t\n"
            "       失败\n");
}

TEST(WhitelistList, ShowsNotesOnlyWhenPresent) {
  EXPECT_EQ(format_whitelist_list({}), "白名单为空。\n");
  // Rows print in the given order, not sorted by id. The empty fourth field is skipped with {},
  // and the empty note drops the ' · ' suffix.
  EXPECT_EQ(format_whitelist_list({{2, "path", "/tmp/a b", {}, "why"}, {1, "process", "node", {}, ""}}),
            "当前白名单：\n"
            "  [2] path = /tmp/a b · why\n"
            "  [1] process = node\n");
}

TEST(HistoryReport, TargetsAndDetailsAreEscaped) {
  // Each hostile string goes into both target and detail, so both escaped places are checked.
  // ends_with skips the banner and header lines.
  for (const auto& [raw, shown] : testing::kHostileTerminalText) {
    const HistoryEntry entry{.timestamp = sys_days{2026y / January / 1}, .operation = "cache", .target = raw,
                             .detail = "成功 0 项；原因：" + raw};
    const std::string report = format_history_report({entry});
    EXPECT_TRUE(report.ends_with("[2026-01-01 00:00:00] 缓存清理 · " + shown + "\n       失败\n       成功 0 项；原因：" +
                                 shown + "\n"))
        << report;
  }
}

TEST(WhitelistList, KindsValuesAndNotesAreEscaped) {
  for (const auto& [raw, shown] : testing::kHostileTerminalText) {
    // Kind, value and note all carry the raw text and must each come out escaped.
    EXPECT_EQ(format_whitelist_list({{1, raw, raw, {}, raw}}),
              "当前白名单：\n  [1] " + shown + " = " + shown + " · " + shown + "\n");
  }
}

}  // namespace
}  // namespace tidora
