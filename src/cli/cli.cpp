#include "cli/cli.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "cli/cli_operations.h"
#include "cli/cli_output.h"
#include "cli/cli_reports.h"
#include "cli/history_commands.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/unicode.h"
#include "engine/cache/staged_delete.h"
#include "platform/end_requests.h"
#include "platform/system_info.h"

namespace tidora {
namespace {

constexpr std::string_view kHelpText =
    "Tidora CLI 1.0.1\n"
    "\n"
    "用法:\n"
    "  tidora-cli              打开桌面应用（无参数）\n"
    "  tidora-cli --scan       扫描全部缓存项，不执行清理\n"
    "  tidora-cli --cache      清理默认选中的缓存项\n"
    "  tidora-cli --disk       清理默认选中的硬盘类缓存项\n"
    "  tidora-cli --disk --scan\n"
    "                           仅扫描硬盘类缓存项\n"
    "  tidora-cli --npm        仅扫描/清理 Node 生态缓存（NPM/PNPM/Yarn/node_modules）\n"
    "  tidora-cli --npm --scan\n"
    "                           仅扫描 Node 生态缓存\n"
    "  tidora-cli --xcode      仅扫描/清理 Xcode 缓存\n"
    "  tidora-cli --xcode --scan\n"
    "                           仅扫描 Xcode 缓存\n"
    "  tidora-cli --process    扫描并清理默认选中的进程项\n"
    "  tidora-cli --process --scan\n"
    "                           仅扫描进程项\n"
    "  tidora-cli --list       列出所有可优化进程（等价于 --process --scan）\n"
    "  tidora-cli --docker     扫描并清理默认选中的 Docker 项\n"
    "  tidora-cli --docker --scan\n"
    "                           仅扫描 Docker 项\n"
    "  tidora-cli --history    查看最近清理历史\n"
    "  tidora-cli --whitelist list\n"
    "                           查看白名单\n"
    "  tidora-cli --whitelist add <kind> <value> [note]\n"
    "                           添加白名单（kind 通常为 process）\n"
    "  tidora-cli --whitelist remove <id>\n"
    "                           删除白名单\n"
    "  tidora-cli --version    显示版本\n"
    "  tidora-cli --help       显示帮助\n";

// Output goes through stdio alone: <iostream> would set up its streams and locale at every start,
// --version included.
void write_out(std::FILE* stream, std::string_view text) {
  if (stream == stderr) {
    write_stderr(text);
  } else {
    write_stdout(text);
  }
}

// Whatever the command printed so far goes out before the error, so that a terminal or a log
// that merges both streams shows them in the order they happened.
void write_error(std::string_view text) {
  flush_stdout();
  write_stderr(text);
  flush_stderr();
}

[[noreturn]] void exit_status_1() {
  std::fflush(nullptr);
  // Status 1 ends the process at once: no destructors of statics or of a command's threads run.
  std::_Exit(1);
}

// The cache and process commands run their one task on a runtime of their own (one worker per
// CPU and a blocking pool) while the main thread waits; the runtime is shut down before the
// report is printed.
template <typename Task>
auto run_on_command_runtime(Task&& task) {
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    write_error(fmt::format("[tidora] 无法创建异步运行时: {}\n", e.what()));
    std::abort();
  }
  auto result = runtime->block_on([&] { return task(*runtime); });
  runtime->shutdown();
  return result;
}

// A task boundary: an exception thrown inside becomes "internal" instead of ending the program.
template <typename F>
auto guard_task(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(user_error_new(codes::kInternal, e.what()));
  }
}

// A cleaning run hands the final removal of staged folders to background threads; the process
// waits for them so that nothing reported as deleted stays behind in the temporary folder.
void wait_for_staged_removals() {
  if (!wait_for_background_removals(std::chrono::hours(1))) {
    write_error("[tidora] 等待后台删除超时，临时目录中可能仍有未删除的暂存文件\n");
  }
}

}  // namespace

void run_cache_command(const CacheFilter& filter, bool clean) {
  print_banner();
  print_system_status();
  CliCacheOutcome outcome;
  if (clean) {
    auto cleaned = run_on_command_runtime([&](Runtime& runtime) -> Result<CliCacheOutcome> {
      return guard_task([&] { return clean_cache_for_cli(runtime, filter); });
    });
    if (!cleaned) {
      wait_for_staged_removals();
      exit_with_error(fmt::format("缓存操作失败: {}", cleaned.error().message));
    }
    outcome = std::move(*cleaned);
  } else {
    outcome.items = run_on_command_runtime(
        [&](Runtime& runtime) { return scan_caches_for_cli(runtime, filter).items; });
  }
  write_out(stdout, format_cache_report(outcome, !clean));
  flush_stdout();
  wait_for_staged_removals();
}

void run_process_command(bool scan_only) {
  print_banner();
  print_system_status();
  CliProcessOutcome outcome;
  if (scan_only) {
    outcome.rows = run_on_command_runtime([](Runtime&) { return scan_processes_for_cli(); });
  } else {
    auto killed = run_on_command_runtime(
        [](Runtime&) -> Result<CliProcessOutcome> { return guard_task([] { return kill_processes_for_cli(); }); });
    if (!killed) exit_with_error(fmt::format("进程操作失败: {}", killed.error().message));
    outcome = std::move(*killed);
  }
  write_out(stdout, format_process_report(outcome, scan_only));
}

bool scan_only(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg == "--scan") return true;
  }
  return false;
}

namespace {

// The command that the first argument names, before the others are looked at.
std::expected<CliCommand, std::string> command_named(std::string_view first, std::span<const std::string> args) {
  const bool only_scan = scan_only(args);
  const auto cache = [&](CacheFilter filter) { return CliCacheRun{filter, !only_scan}; };
  if (first == "-h" || first == "--help") return CliHelp{};
  if (first == "-V" || first == "--version") return CliVersion{};
  if (first == "--scan") return CliCacheRun{CacheFilter::all(), false};
  // A "--scan" anywhere keeps every cleaning command to its scan, "--cache" included.
  if (first == "--cache" || first == "--disk") return cache(CacheFilter::all());
  if (first == "--npm") return cache(CacheFilter::node());
  if (first == "--xcode") return cache(CacheFilter::xcode());
  if (first == "--docker") return cache(CacheFilter::of_category(CacheCategory::Docker));
  if (first == "--process") return CliProcessRun{only_scan};
  if (first == "--list") return CliProcessRun{true};
  if (first == "--history") return CliHistory{};
  if (first == "--whitelist") {
    return CliWhitelist{std::vector<std::string>(args.begin() + 1, args.end())};
  }
  return std::unexpected(fmt::format("未知参数: {}", first));
}

// Whether the command named by `first` takes `arg` after it. Anything else is a usage error, so
// a mistyped "--scan" can never leave a cleaning command to run. The help takes anything; a
// scan may name a filter that it does not apply; the whitelist's operands are its own.
bool takes(std::string_view first, std::string_view arg) {
  if (first == "-h" || first == "--help" || first == "--whitelist") return true;
  if (first == "-V" || first == "--version" || first == "--history") return false;
  if (arg == "--scan") return true;
  if (first != "--scan") return false;
  for (std::string_view filter : {"--cache", "--disk", "--npm", "--xcode", "--docker"}) {
    if (arg == filter) return true;
  }
  return false;
}

}  // namespace

std::expected<CliCommand, std::string> parse_cli_args(std::span<const std::string> args) {
  const std::string_view first = args.empty() ? std::string_view() : args.front();
  auto command = command_named(first, args);
  if (!command || args.empty()) return command;
  for (const std::string& arg : args.subspan(1)) {
    if (!takes(first, arg)) return std::unexpected(fmt::format("未知参数: {}", arg));
  }
  return command;
}

std::string_view help_text() { return kHelpText; }

void print_help() { write_out(stdout, kHelpText); }

void print_banner() { write_out(stdout, kBanner); }

std::string format_system_status(const SystemHealth& health) {
  return fmt::format("系统状态: CPU {:>4.1f}%   内存 {:>4.1f}%   磁盘 {:>4.1f}%", health.cpu_percent,
                     health.memory_percent, health.disk_percent);
}

void print_system_status() {
  SystemHealth health;
  {
    // A reader of our own for this one line, loaded and refreshed once more before the
    // reading; nothing of it outlives the command.
    const auto reader = new_system_info();
    reader->refresh_cpu();
    reader->refresh_memory();
    reader->refresh_cpu();
    reader->refresh_memory();
    health = read_system_health(*reader);
  }
  write_out(stdout, format_system_status(health));
  write_out(stdout, "\n\n");
  // The command's task may write lines of its own to standard error (a failed removal, a skipped
  // child process): the banner and this line go out first.
  flush_stdout();
}

std::string format_size(std::uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  if (bytes >= 1073741824u) return fmt::format("{:.2f} GB", value / 1073741824.0);
  if (bytes >= 1048576u) return fmt::format("{:.0f} MB", value / 1048576.0);
  if (bytes >= 1024u) return fmt::format("{:.0f} KB", value / 1024.0);
  return fmt::format("{} B", bytes);
}

void exit_with_usage_error(std::string_view message) {
  write_error(fmt::format("{}\n\n", escape_control_chars(message)));
  print_help();
  exit_status_1();
}

void exit_with_error(std::string_view message) {
  write_error(fmt::format("{}\n", escape_control_chars(message)));
  exit_status_1();
}

int cli_main(int argc, char** argv) {
  ignore_broken_pipes();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Every argument is taken as text; bytes that are not UTF-8 cannot name anything.
  for (const std::string& arg : args) {
    if (!is_valid_utf8(arg)) {
      exit_with_usage_error(fmt::format("参数不是有效的 UTF-8 文本: {}", arg));
    }
  }
  auto command = parse_cli_args(args);
  if (!command) exit_with_usage_error(command.error());
  // SIGTERM, Ctrl-C or a closed terminal during a clean or a termination ends the item in hand and
  // the row first.
  defer_end_during_operations();

  struct Dispatch {
    int operator()(const CliHelp&) const {
      print_help();
      return 0;
    }
    int operator()(const CliVersion&) const {
      write_out(stdout, kVersionLine);
      return 0;
    }
    int operator()(const CliCacheRun& run) const {
      run_cache_command(run.filter, run.clean);
      return 0;
    }
    int operator()(const CliProcessRun& run) const {
      run_process_command(run.scan_only);
      return 0;
    }
    int operator()(const CliHistory&) const { return run_history_command(); }
    int operator()(const CliWhitelist& run) const { return run_whitelist_command(run.operands); }
  };
  return finish_output(std::visit(Dispatch{}, *command));
}

}  // namespace tidora
