// Clean-up commands that the owning tool runs itself, through the user's login shell.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/child_runner.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kCacheCommandFailed{"cache_command_failed"};
inline constexpr ErrorCode kCacheCommandExitNonzero{"cache_command_exit_nonzero"};
inline constexpr ErrorCode kCachePipBroken{"cache_pip_broken"};
}  // namespace codes

// The fixed command texts, by index; nothing else ever runs in the login shell.
inline constexpr std::array<std::string_view, 8> cache_clean_commands = {
    "pnpm store prune",
    "yarn cache clean",
    "docker image prune -a -f",
    "docker builder prune -f",
    "docker container prune -f",
    "docker volume prune -f",
    "docker image prune -a --force --filter \"until=2160h\"",  // 90 days
    "go clean -cache",
};
inline constexpr std::size_t kPnpmPruneCommand = 0;
inline constexpr std::size_t kYarnCleanCommand = 1;
inline constexpr std::size_t kGoCleanCommand = 7;

// Tried in this order until one succeeds.
inline constexpr std::array<std::string_view, 4> pip_purge_commands = {
    "python3 -m pip cache purge",
    "python -m pip cache purge",
    "pip3 cache purge",
    "pip cache purge",
};

// The 25 tool folders put in front of the child's PATH, in case the profile does not add them.
std::vector<std::string> login_shell_path_dirs(std::string_view home);

// Whether something exists at a path (links followed). A seam for the shell choice.
using PathExists = std::function<bool(const std::string&)>;

// SHELL when it is set, valid text, not empty and exists; else the first of /bin/zsh,
// /bin/bash, /bin/sh that exists; else /bin/sh.
std::string choose_login_shell(const std::optional<std::string>& shell_variable, const PathExists& exists);

// The child's environment: `inherited` with PATH = the 25 folders (then ":" and the inherited
// PATH when that is set, valid text and not empty), HOME = the inherited HOME (empty when unset
// or not valid text), TERM = xterm-256color, and TIDORA_TOOL_DIRS = the 25 folders again, for
// the ones a login profile drops from PATH to be added back after it.
std::vector<std::string> login_shell_environment(std::vector<std::string> inherited, std::string_view home);

// Runs `command` through the user's login shell (`<shell> -l -c`, so the profile is read), with
// empty standard input, and waits for it, however long it takes. The command text reaches
// /bin/sh as it stands, after the tool folders that the profile left off PATH were appended to
// the profile's PATH. Exit status 0 is success whatever was printed.
Status run_in_login_shell(std::string_view command, ChildRunner& runner = system_child_runner());

// cache_clean_commands[index] in the login shell.
Status run_clean_command(std::size_t index, ChildRunner& runner = system_child_runner());

// The pip purge commands in order; the first success wins. When all fail, "cache_pip_broken"
// names the last failure only.
Status run_pip_purge(ChildRunner& runner = system_child_runner());

}  // namespace tidora
