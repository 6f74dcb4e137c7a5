// One variable of a running process's environment, as it was when the process started.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tidora {

// The value of `name` in the process's starting environment; none when unset, when the process
// is gone, or when it is not ours to read (the system keeps other users' environments private).
std::optional<std::string> process_environment_value(std::uint32_t pid, std::string_view name);

// The values of several variables, one reading of the environment, in the order of `names`
// (all none when it cannot be read).
std::vector<std::optional<std::string>> process_environment_values(std::uint32_t pid,
                                                                   std::span<const std::string_view> names);

// The same lookup in a block of NUL-separated "NAME=value" strings.
std::optional<std::string> environment_value(std::string_view block, std::string_view name);

}  // namespace tidora
