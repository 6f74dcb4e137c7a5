/*
 * Runs the fixed clean-up commands through the user's login shell, so that tools found only on a
 * PATH set by the profile are still reached. choose_login_shell picks the program, and
 * login_shell_environment builds the child's environment with the tool folders first plus a second
 * copy in TIDORA_TOOL_DIRS. run_in_login_shell hands the script over in the TIDORA_CLEAN_SCRIPT
 * variable, so the command text never goes through the login shell's own parsing. A shell that
 * cannot start and a command that exits non-zero give different error codes, and run_pip_purge
 * tries several commands in turn.
 */
#include "engine/cache/clean_commands.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/home.h"
#include "core/unicode.h"
#include "engine/paths.h"

namespace tidora {
namespace {

// Tried in this order when SHELL is unusable; /bin/sh is also the answer when none of them exists.
constexpr std::string_view kShellFallbacks[] = {"/bin/zsh", "/bin/bash", "/bin/sh"};

// What the login shell runs once its profile is read: the profile's PATH and exported variables
// pass to a POSIX shell, whatever the login shell's own language, and that shell runs the script.
constexpr std::string_view kLoginShellCommand = "exec /bin/sh -c \"$TIDORA_CLEAN_SCRIPT\"";
// The start of that script: a profile may set PATH anew (Debian's /etc/profile does), so the tool
// folders it left out are added after its own, which keep their order and come first.
constexpr std::string_view kAppendToolDirs =
    "_rest=\"$TIDORA_TOOL_DIRS:\"; while [ -n \"$_rest\" ]; do _dir=${_rest%%:*}; _rest=${_rest#*:}; "
    "case \":$PATH:\" in *\":$_dir:\"*) ;; *) [ -z \"$_dir\" ] || PATH=\"${PATH:+$PATH:}$_dir\" ;; esac; done; "
    "export PATH; unset _rest _dir TIDORA_TOOL_DIRS TIDORA_CLEAN_SCRIPT; ";

// Text that is not valid UTF-8 counts as absent; an empty string passes, and callers check
// emptiness themselves.
std::optional<std::string> valid_text(const std::optional<std::string>& value) {
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Standard error when it says anything, else standard output, else the exit code.
std::string failure_text(const ChildOutput& output) {
  // Both streams are decoded lossily, so invalid bytes become replacement characters instead of
  // losing the output; the result is trimmed, e.g. "  X not found " gives "X not found". With no
  // text at all the exit code is shown as Some(n), or None when there is none, as when the child
  // was killed.
  const std::string err = utf8_lossy(output.err);
  if (auto trimmed = trim_unicode(err); !trimmed.empty()) return std::string(trimmed);
  const std::string out = utf8_lossy(output.out);
  if (auto trimmed = trim_unicode(out); !trimmed.empty()) return std::string(trimmed);
  return "命令退出码 " + (output.exit_code ? fmt::format("Some({})", *output.exit_code) : std::string("None"));
}

}  // namespace

// Fourteen folders under home come before eleven absolute ones, so a user-installed tool shadows a
// system one of the same name.
std::vector<std::string> login_shell_path_dirs(std::string_view home) {
  const std::string h(home);
  return {
      h + "/.cargo/bin",
      h + "/.npm-global/bin",
      h + "/.yarn/bin",
      h + "/.bun/bin",
      h + "/Library/pnpm",
      h + "/Library/Python/3.9/bin",
      h + "/Library/Python/3.10/bin",
      h + "/Library/Python/3.11/bin",
      h + "/Library/Python/3.12/bin",
      h + "/Library/Python/3.13/bin",
      h + "/anaconda3/bin",
      h + "/miniconda3/bin",
      h + "/.local/bin",
      h + "/go/bin",
      "/opt/homebrew/bin",
      "/opt/homebrew/sbin",
      "/usr/local/bin",
      "/usr/local/sbin",
      "/Library/Frameworks/Python.framework/Versions/3.13/bin",
      "/Library/Frameworks/Python.framework/Versions/3.12/bin",
      "/Library/Frameworks/Python.framework/Versions/3.11/bin",
      "/usr/bin",
      "/bin",
      "/usr/sbin",
      "/sbin",
  };
}

// `exists` is injected so tests decide which paths exist; it is asked only after the SHELL value
// has passed the text and emptiness checks.
std::string choose_login_shell(const std::optional<std::string>& shell_variable, const PathExists& exists) {
  if (auto shell = valid_text(shell_variable); shell && !shell->empty() && exists(*shell)) return *shell;
  for (auto candidate : kShellFallbacks) {
    if (exists(std::string(candidate))) return std::string(candidate);
  }
  return "/bin/sh";
}

// `home` only builds the tool folders; the HOME given to the child comes from `inherited`.
std::vector<std::string> login_shell_environment(std::vector<std::string> inherited, std::string_view home) {
  std::string dirs;
  for (const auto& dir : login_shell_path_dirs(home)) {
    if (!dirs.empty()) dirs += ':';
    dirs += dir;
  }
  std::string path = dirs;
  // Example: an inherited PATH of "/a:/b" gives the 25 folders, then ":/a:/b"; an empty one adds
  // no trailing ":".
  if (auto old = valid_text(env_entry(inherited, "PATH")); old && !old->empty()) path += ":" + *old;
  // An unset or invalid HOME is set to empty rather than removed.
  const std::string home_value = valid_text(env_entry(inherited, "HOME")).value_or("");
  set_env_entry(inherited, "TIDORA_TOOL_DIRS", dirs);
  set_env_entry(inherited, "PATH", path);
  set_env_entry(inherited, "HOME", home_value);
  set_env_entry(inherited, "TERM", "xterm-256color");
  return inherited;
}

Status run_in_login_shell(std::string_view command, ChildRunner& runner) {
  std::optional<std::string> shell_variable;
  if (const char* value = std::getenv("SHELL")) shell_variable = value;
  const std::string shell = choose_login_shell(shell_variable, [](const std::string& path) { return path_exists(path); });

  ChildCommand child;
  child.program = shell;
  child.args = {"-l", "-c", std::string(kLoginShellCommand)};
  child.env = login_shell_environment(current_environment(), home_dir_or_root());
  // The PATH fix-up prefix runs after the profile and before the command, because the login shell
  // reads the profile before it runs /bin/sh.
  set_env_entry(child.env, "TIDORA_CLEAN_SCRIPT", std::string(kAppendToolDirs) + std::string(command));
  auto output = runner.run(child);
  // The runner failing means the shell itself did not start, so the error names the shell and the
  // OS error text.
  if (!output) {
    const std::string error = output.error().text();
    return std::unexpected(user_error_with_param(codes::kCacheCommandFailed,
                                                 fmt::format("启动失败 ({}): {}", shell, error), "reason", error));
  }
  // Success depends on the exit status only; anything printed to standard error is ignored.
  if (output->success()) return {};
  std::string text = failure_text(*output);
  return std::unexpected(user_error_with_param(codes::kCacheCommandExitNonzero, text, "output", text));
}

Status run_clean_command(std::size_t index, ChildRunner& runner) {
  // at() throws std::out_of_range for an index of 8 or more.
  return run_in_login_shell(cache_clean_commands.at(index), runner);
}

Status run_pip_purge(ChildRunner& runner) {
  std::string last_failure;
  // Returns at the first success; each failure overwrites last_failure, so the error names only
  // the last command tried.
  for (auto command : pip_purge_commands) {
    auto result = run_in_login_shell(command, runner);
    if (result) return {};
    last_failure = fmt::format("`{}` 失败: {}", command, result.error().message);
  }
  return std::unexpected(user_error_with_param(
      codes::kCachePipBroken,
      fmt::format("Pip 环境损坏（shebang 指向已卸载的 Python）：{}。\n请手动执行 `python3 -m pip cache purge`，或重新安装 pip。",
                  last_failure),
      "reason", last_failure));
}

}  // namespace tidora
