// Entry of tidora-cli: options, dispatch, exit statuses, and the pieces every command shares
// (banner, status line, sizes, the usage-error path).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/cache/cache_types.h"
#include "engine/system_health.h"

namespace tidora {

// Which items of a cache scan a cache command works on, by category alone.
struct CacheFilter {
  enum class Kind { All, Node, Xcode, Category };
  Kind kind = Kind::All;
  CacheCategory category = CacheCategory::System;  // for Kind::Category

  static constexpr CacheFilter all() { return {Kind::All, {}}; }
  static constexpr CacheFilter node() { return {Kind::Node, {}}; }
  static constexpr CacheFilter xcode() { return {Kind::Xcode, {}}; }
  static constexpr CacheFilter of_category(CacheCategory c) { return {Kind::Category, c}; }
  friend bool operator==(const CacheFilter&, const CacheFilter&) = default;
};

struct CliHelp {
  friend bool operator==(const CliHelp&, const CliHelp&) = default;
};
struct CliVersion {
  friend bool operator==(const CliVersion&, const CliVersion&) = default;
};
struct CliCacheRun {
  CacheFilter filter;
  bool clean = false;
  friend bool operator==(const CliCacheRun&, const CliCacheRun&) = default;
};
struct CliProcessRun {
  bool scan_only = false;
  friend bool operator==(const CliProcessRun&, const CliProcessRun&) = default;
};
struct CliHistory {
  friend bool operator==(const CliHistory&, const CliHistory&) = default;
};
struct CliWhitelist {
  std::vector<std::string> operands;  // the arguments after "--whitelist"
  friend bool operator==(const CliWhitelist&, const CliWhitelist&) = default;
};

using CliCommand =
    std::variant<CliHelp, CliVersion, CliCacheRun, CliProcessRun, CliHistory, CliWhitelist>;

inline constexpr std::string_view kBanner =
    "Tidora CLI v1.0.1\n"
    "==========================================\n";
inline constexpr std::string_view kVersionLine = "tidora-cli 1.0.1\n";

// True when any argument, the first included, is exactly "--scan".
bool scan_only(std::span<const std::string> args);

// The command named by the first argument of a non-empty argument list, or the usage message:
// for an unknown first argument, or for a later one that the command does not take (the help
// takes anything, the cache and process commands "--scan", a scan the cache commands' names too).
std::expected<CliCommand, std::string> parse_cli_args(std::span<const std::string> args);

// The help text, 31 lines.
std::string_view help_text();
void print_help();
void print_banner();

// "系统状态: CPU …%   内存 …%   磁盘 …%" (no line feed).
std::string format_system_status(const SystemHealth& health);
// Takes one reading with a reader of its own and prints the status line and an empty line.
void print_system_status();

// 1024-based size text: "1.00 GB", "1024 MB", "1 KB", "0 B".
std::string format_size(std::uint64_t bytes);

// The usage-error path: the message and an empty line on standard error, the help text on
// standard output, exit status 1.
[[noreturn]] void exit_with_usage_error(std::string_view message);
// Writes `message` and a line feed to standard error and ends the process with status 1.
// Messages carry outside text (arguments, paths, process names, database errors): both write
// it through escape_control_chars, so that none of it can drive the terminal.
[[noreturn]] void exit_with_error(std::string_view message);

// Banner, status line, then the cache scan (and, when `clean`, the clean of the default-selected
// items) and its report. A failed clean ends the process with status 1.
void run_cache_command(const CacheFilter& filter, bool clean);
// Banner, status line, then the process listing (and, unless `scan_only`, the termination of the
// default-selected processes) and its report. A failed termination ends the process with status 1.
void run_process_command(bool scan_only);

// Parses the arguments, runs one command and returns the exit status: 0, or 1 when its output
// could not be written (said on standard error while that still works); other failures end the
// process with status 1 themselves. The start without arguments (the desktop application) is
// the program entry's, not this function's.
int cli_main(int argc, char** argv);

}  // namespace tidora
