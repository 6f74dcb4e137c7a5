/*
 * Finds developer tools on disk and recognises them among running processes. find_cache_tool first
 * searches PATH, which requires an executable regular file. It then tries fallback folders, where
 * any existing entry counts. may_run_cache_tool is a name-only prefilter for table readers.
 * running_tool_name does the full match on name, first argument and, for node, its arguments, all
 * lower-cased.
 */
#include "engine/cache/cache_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/unicode.h"
#include "engine/paths.h"

namespace tidora {
namespace {

std::string lower(std::string_view text) { return to_lower_unicode(text); }

// "node" or a path ending in "/node" matches; "nodejs" does not.
bool is_node(const std::string& name) { return name == "node" || name.ends_with("/node"); }

bool name_runs_tool(const std::string& name, const std::string& t) {
  // The name must equal the tool or be the tool followed by '-': "cargo-watch" matches "cargo",
  // while "cargowatch" and "gofmt" do not.
  return name == t || (name.size() > t.size() && name.starts_with(t) && name[t.size()] == '-');
}

bool process_runs_tool(const std::string& name, const std::string& first,
                       const std::vector<std::string>& args, const std::string& t) {
  if (name_runs_tool(name, t)) return true;
  // The first argument must equal the tool or end in "/" plus the tool: "/usr/local/bin/pip3"
  // matches "pip3" but not "pip".
  if (first == t || first.ends_with("/" + t)) return true;
  if (is_node(name)) {
    const std::string inner = "/" + t + "/";
    const std::string tail = "/" + t;
    for (const auto& arg : args) {
      const std::string lowered = lower(arg);
      // A node argument counts when it contains "/yarn/" or ends in "/yarn"; "/srv/yarnish/app.js"
      // does neither.
      if (lowered.find(inner) != std::string::npos || lowered.ends_with(tail)) return true;
    }
  }
  return false;
}

}  // namespace

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a link to an executable file passes while directories and missing
  // paths fail.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // access(X_OK) lets root through for any file with one execute bit; a file without any is
  // refused for root as well.
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_executable_in_path(std::string_view name) {
  // A name with a slash bypasses PATH. A relative one is resolved against the current folder.
  if (name.find('/') != std::string_view::npos) {
    std::string candidate(name);
    if (!candidate.starts_with('/')) {
      char* cwd = ::getcwd(nullptr, 0);
      if (cwd == nullptr) return std::nullopt;
      std::string base(cwd);
      std::free(cwd);
      candidate = base + "/" + candidate;
    }
    if (is_executable_file(candidate)) return candidate;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  const char* home = std::getenv("HOME");
  const std::string_view all(path);
  std::size_t start = 0;
  // The `<=` visits the empty entry after a trailing ':'. An empty entry forms the candidate "/" +
  // name.
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    if (end == std::string_view::npos) end = all.size();
    std::string entry(all.substr(start, end - start));
    // Only "~" and "~/..." expand, and only with a non-empty HOME. "~user/bin" stays as written,
    // relative to the current folder.
    if ((entry == "~" || entry.starts_with("~/")) && home != nullptr && *home != '\0') {
      entry = std::string(home) + entry.substr(1);
    }
    std::string candidate = entry + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> find_cache_tool(std::string_view name,
                                           std::span<const std::string> fallback_dirs) {
  if (auto found = find_executable_in_path(name)) return found;
  for (const auto& dir : fallback_dirs) {
    std::string candidate = dir + "/" + std::string(name);
    // Fallback folders need only an existing entry, not an executable one.
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

bool may_run_cache_tool(std::string_view process_name) {
  // The lower-cased tool table is built once, on the first call.
  static const std::vector<std::string> tools = [] {
    std::vector<std::string> lowered;
    for (auto tool : cache_tool_names) lowered.push_back(lower(tool));
    return lowered;
  }();
  const std::string name = lower(process_name);
  if (is_node(name)) return true;
  return std::any_of(tools.begin(), tools.end(), [&](const std::string& tool) { return name_runs_tool(name, tool); });
}

std::optional<std::string> running_tool_name(std::span<const std::string_view> tools,
                                             const std::vector<ToolProcess>& processes) {
  std::vector<std::string> lowered;
  lowered.reserve(tools.size());
  for (auto tool : tools) lowered.push_back(lower(tool));
  // Processes are the outer loop, so the earliest matching process in the list decides. Within
  // that process, the first matching tool of `tools` wins.
  for (const auto& process : processes) {
    const std::string name = lower(process.name);
    const std::string first = process.args.empty() ? std::string() : lower(process.args[0]);
    for (std::size_t i = 0; i < tools.size(); ++i) {
      // The tool's spelling from the table is returned: a process "xcode" yields "Xcode".
      if (process_runs_tool(name, first, process.args, lowered[i])) return std::string(tools[i]);
    }
  }
  return std::nullopt;
}

}  // namespace tidora
