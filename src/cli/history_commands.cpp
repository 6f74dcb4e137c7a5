/*
 * Implements the --history and --whitelist commands. It parses whitelist operands into one of
 * three command structs, opens the shared store, runs the query or change, and prints a formatted
 * report to standard output. Parsing comes before the store is opened, so an argument error exits
 * without touching the store. Every failure, whether in parsing, opening or a store call, is
 * passed to exit_with_error or exit_with_usage_error instead of being returned. Each return path
 * of the run functions returns 0. Text read from the store goes through escape_control_chars
 * before it is printed.
 */
#include "cli/history_commands.h"

#include <fmt/format.h>

#include <charconv>

#include "cli/cli.h"
#include "cli/cli_output.h"
#include "core/text.h"
#include "platform/process_ids.h"

namespace tidora {
namespace {

// The history report reads at most thirty rows.
constexpr std::int64_t kHistoryLimit = 30;

void print(std::string_view text) { write_stdout(text); }

// An optional sign, then at least one ASCII digit and nothing else, within 64 bits.
std::optional<std::int64_t> parse_whitelist_id(std::string_view text) {
  std::string_view digits = text;
  // A single leading sign is dropped only for the digit check. For '+-3' this leaves '-3', which
  // fails because '-' is not a digit.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // from_chars takes a minus but not a plus.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  // from_chars reports result_out_of_range beyond the int64 range, so '9223372036854775808' is
  // rejected while '-9223372036854775808' parses to the minimum.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// On failure the message goes to exit_with_error. Otherwise the opened database is wrapped by
// share_database for the caller.
SharedDatabase open_store_or_exit() {
  auto db = open_database();
  if (!db) exit_with_error(fmt::format("打开存储失败: {}", db.error().message));
  return share_database(std::move(*db));
}

}  // namespace

std::expected<WhitelistCommand, std::string> parse_whitelist_args(
    std::span<const std::string> operands) {
  // No operands, or 'list' followed by anything, lists the whitelist. Extra operands after 'list'
  // are ignored.
  if (operands.empty() || operands[0] == "list") return WhitelistList{};
  const std::string& sub = operands[0];
  if (sub == "add") {
    // Kind and value are required, and everything after them is the note.
    if (operands.size() < 3) return std::unexpected("用法：--whitelist add <kind> <value> [note]");
    std::string note;
    // Note words are joined with single spaces while each word's own spaces are kept, so ['my',
    // 'long', ' note'] becomes 'my long  note'.
    for (std::size_t i = 3; i < operands.size(); ++i) {
      if (i > 3) note += ' ';
      note += operands[i];
    }
    return WhitelistAdd{operands[1], operands[2], std::move(note)};
  }
  if (sub == "remove") {
    if (operands.size() < 2) return std::unexpected("用法：--whitelist remove <id>");
    // Only the first operand after 'remove' is read, and later ones are ignored.
    auto id = parse_whitelist_id(operands[1]);
    if (!id) return std::unexpected(fmt::format("白名单 id 无效: {}", operands[1]));
    return WhitelistRemove{*id};
  }
  // Subcommands are matched case-sensitively, so 'LIST' is rejected here.
  return std::unexpected(fmt::format("未知的 whitelist 子命令: {}", sub));
}

// Matches exact text only, so 'Docker' with a capital gets the unknown label. Several stored
// spellings share one label.
std::string_view history_operation_label(std::string_view operation) {
  if (operation == "cache" || operation == "cache_clean") return "缓存清理";
  if (operation == "docker") return "Docker 清理";
  if (operation == "process" || operation == "process_kill") return "进程清理";
  if (operation == "app_quit" || operation == "app_terminate" || operation == "app_force_quit") {
    return "强制退出应用";
  }
  if (operation == "app_graceful_quit") return "应用优雅退出";
  if (operation == "uninstall" || operation == "app_uninstall") return "应用卸载";
  return "未知操作";
}

std::string format_history_report(const std::vector<HistoryEntry>& entries) {
  if (entries.empty()) return "还没有历史记录。\n";
  // The banner leads only a non-empty report.
  std::string out(kBanner);
  out += fmt::format("最近 {} 条历史：\n", entries.size());
  out += "------------------------------------------\n";
  for (const auto& entry : entries) {
    // Target and detail may name folders and processes, written by any program with the file.
    out += fmt::format("[{}] {} · {}\n", format_utc_seconds(entry.timestamp),
                       history_operation_label(entry.operation), escape_control_chars(entry.target));
    // The freed size is appended only when it is positive. A row with zero bytes shows just its
    // status.
    out += fmt::format("       {}{}\n", entry.success ? "成功" : "失败",
                       entry.freed_bytes > 0 ? " · 释放 " + format_size(entry.freed_bytes) : "");
    // An empty detail drops the third line of the row.
    if (!entry.detail.empty()) out += fmt::format("       {}\n", escape_control_chars(entry.detail));
  }
  return out;
}

std::string format_whitelist_list(const std::vector<WhitelistEntry>& entries) {
  if (entries.empty()) return "白名单为空。\n";
  std::string out = "当前白名单：\n";
  for (const auto& entry : entries) {
    // The id is printed bare. Kind, value and note come from the store and are escaped before they
    // reach the terminal.
    out += fmt::format("  [{}] {} = {}{}\n", entry.id, escape_control_chars(entry.kind),
                       escape_control_chars(entry.value),
                       entry.note.empty() ? "" : " · " + escape_control_chars(entry.note));
  }
  return out;
}

int run_history_command() {
  const SharedDatabase store = open_store_or_exit();
  auto entries = query_history(*store, kHistoryLimit, owner_still_runs);
  if (!entries) exit_with_error(fmt::format("读取历史失败: {}", entries.error().message));
  print(format_history_report(*entries));
  return 0;
}

int run_whitelist_command(std::span<const std::string> operands) {
  auto command = parse_whitelist_args(operands);
  // Parsing first means a usage error exits before the store is opened or created.
  if (!command) exit_with_usage_error(command.error());
  const SharedDatabase store = open_store_or_exit();

  // Visitor with one overload per command alternative, holding a reference to the guarded
  // database. Each store failure exits instead of returning.
  struct Run {
    Guarded<Database>& db;
    void operator()(const WhitelistList&) const {
      auto entries = query_whitelist(db);
      if (!entries) exit_with_error(fmt::format("读取白名单失败: {}", entries.error().message));
      print(format_whitelist_list(*entries));
    }
    void operator()(const WhitelistAdd& add) const {
      if (auto done = add_whitelist_entry(db, add.kind, add.value, add.note); !done) {
        exit_with_error(fmt::format("添加白名单失败: {}", done.error().message));
      }
      print(fmt::format("已添加白名单：{} = {}\n", escape_control_chars(add.kind),
                        escape_control_chars(add.value)));
    }
    void operator()(const WhitelistRemove& remove) const {
      if (auto done = remove_whitelist_entry(db, remove.id); !done) {
        exit_with_error(fmt::format("删除白名单失败: {}", done.error().message));
      }
      print(fmt::format("已删除白名单项 {}\n", remove.id));
    }
  };
  // Run borrows *store by reference, which is valid because store lives until the function
  // returns.
  std::visit(Run{*store}, *command);
  return 0;
}

}  // namespace tidora
