// tidora-cli's store commands: --history and --whitelist (list, add, remove).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/store.h"

namespace tidora {

struct WhitelistList {
  friend bool operator==(const WhitelistList&, const WhitelistList&) = default;
};
struct WhitelistAdd {
  std::string kind;
  std::string value;
  std::string note;
  friend bool operator==(const WhitelistAdd&, const WhitelistAdd&) = default;
};
struct WhitelistRemove {
  std::int64_t id = 0;
  friend bool operator==(const WhitelistRemove&, const WhitelistRemove&) = default;
};
using WhitelistCommand = std::variant<WhitelistList, WhitelistAdd, WhitelistRemove>;

// The arguments after "--whitelist", or the usage message.
std::expected<WhitelistCommand, std::string> parse_whitelist_args(
    std::span<const std::string> operands);

// "缓存清理", "进程清理", … by the stored operation text; "未知操作" for anything else.
std::string_view history_operation_label(std::string_view operation);

// The report of rows read newest first: the banner, a title, a rule, and two or three lines
// per row with UTC times. An empty history is the single line "还没有历史记录。".
std::string format_history_report(const std::vector<HistoryEntry>& entries);
std::string format_whitelist_list(const std::vector<WhitelistEntry>& entries);

// Both open the store themselves and return 0; failures end the process with status 1.
int run_history_command();
// The arguments are parsed before the store is opened, so a usage error never creates it.
int run_whitelist_command(std::span<const std::string> operands);

}  // namespace tidora
