// Finding developer tools on disk and among the running processes.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tidora {

// The process names each cache's busy test looks for, one table sliced per tool.
inline constexpr std::array<std::string_view, 18> cache_tool_names = {
    "pnpm", "yarn", "brew", "Xcode", "xcodebuild", "xcrun", "swift-frontend", "clang", "pod",
    "cargo", "rustc", "rustup", "pip", "pip3", "go", "gopls", "npm", "npx"};

namespace busy_tools {
inline constexpr std::span<const std::string_view> pnpm{cache_tool_names.data() + 0, 1};
inline constexpr std::span<const std::string_view> yarn{cache_tool_names.data() + 1, 1};
inline constexpr std::span<const std::string_view> brew{cache_tool_names.data() + 2, 1};
inline constexpr std::span<const std::string_view> xcode{cache_tool_names.data() + 3, 5};
inline constexpr std::span<const std::string_view> cocoapods{cache_tool_names.data() + 8, 1};
inline constexpr std::span<const std::string_view> cargo{cache_tool_names.data() + 9, 3};
inline constexpr std::span<const std::string_view> pip{cache_tool_names.data() + 12, 2};
inline constexpr std::span<const std::string_view> go{cache_tool_names.data() + 14, 2};
inline constexpr std::span<const std::string_view> npm{cache_tool_names.data() + 16, 2};
}  // namespace busy_tools

// Where a tool that is not on PATH is looked for, in order.
inline constexpr std::array<std::string_view, 3> default_tool_fallback_dirs = {
    "/usr/local/bin", "/opt/homebrew/bin", "/opt/homebrew/sbin"};

// stat (links followed) succeeds, a regular file, and access(X_OK) allows it.
bool is_executable_file(const std::string& path);
// The first PATH entry holding an executable file `name` ("~/" entries expand against HOME).
// A name with a "/" is checked as given (relative to the current folder).
std::optional<std::string> find_executable_in_path(std::string_view name);
// The PATH lookup, else the first fallback folder holding an entry `name` (links followed).
std::optional<std::string> find_cache_tool(std::string_view name,
                                           std::span<const std::string> fallback_dirs);

// What the busy test needs of one running process.
struct ToolProcess {
  std::string name;               // process name
  std::vector<std::string> args;  // command-line arguments, may be empty
};
// A fresh reading of the processes of the scanning user, the home's owner and root, in table
// order; it may leave out the processes that `may_run_cache_tool` rules out.
using ToolProcessReader = std::function<std::vector<ToolProcess>()>;

// Whether a process of this name can match a tool of `cache_tool_names` at all: by its name, or
// as node by its arguments. A reading of the process table may pass over every other process.
bool may_run_cache_tool(std::string_view process_name);

// The first tool of `tools` (as written there) that one of `processes` runs, or none. Names,
// first arguments and node scripts are compared lower-cased.
std::optional<std::string> running_tool_name(std::span<const std::string_view> tools,
                                             const std::vector<ToolProcess>& processes);

}  // namespace tidora
