// Reading a whole file into memory.
#pragma once

#include <optional>
#include <string>

namespace tidora {

// The file's bytes, or none when it cannot be opened or read. `extra_open_flags` are or-ed into
// O_RDONLY | O_CLOEXEC (O_NOFOLLOW, for instance).
std::optional<std::string> read_file_contents(const std::string& path, int extra_open_flags = 0);

}  // namespace tidora
