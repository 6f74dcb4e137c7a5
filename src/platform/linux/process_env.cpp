/*
 * Looks up variables in a process's environment block from /proc/<pid>/environ. The block is read
 * once per call, up to kEnvironmentCap, then searched once for each name asked. A name gets none
 * when the block cannot be read, when the name is absent, or when its value is empty.
 */
#include "platform/process_env.h"

#include "core/file_read.h"

namespace tidora {

namespace {

// Environments beyond this are not read; a process could make its own huge.
constexpr std::size_t kEnvironmentCap = 1024 * 1024;

}  // namespace

std::optional<std::string> environment_value(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const auto end = block.find('\0');
    const std::string_view item = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    // The byte right after the name must be "=", so "PAT" never matches "PATH=x". The size check
    // demands at least one byte of value, so "EMPTY=" gives none.
    if (item.size() > name.size() + 1 && item.starts_with(name) && item[name.size()] == '=') {
      return std::string(item.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> process_environment_value(std::uint32_t pid, std::string_view name) {
  // The single name becomes a one-element span; front() always exists because values is sized to
  // the names.
  return process_environment_values(pid, std::span(&name, 1)).front();
}

std::vector<std::optional<std::string>> process_environment_values(std::uint32_t pid,
                                                                   std::span<const std::string_view> names) {
  std::vector<std::optional<std::string>> values(names.size());
  const auto block = read_regular_file("/proc/" + std::to_string(pid) + "/environ", kEnvironmentCap);
  // When the block cannot be read, every entry stays none.
  if (!block) return values;
  for (std::size_t i = 0; i < names.size(); ++i) values[i] = environment_value(*block, names[i]);
  return values;
}

}  // namespace tidora
