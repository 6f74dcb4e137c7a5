// Reading a whole file into memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tidora {

// The file's bytes, or none when it cannot be opened or read. `extra_open_flags` are or-ed into
// O_RDONLY | O_CLOEXEC (O_NOFOLLOW, for instance). Only for files the program itself owns or the
// kernel serves (its own /proc entries, its own settings): it blocks on a FIFO and has no cap.
std::optional<std::string> read_file_contents(const std::string& path, int extra_open_flags = 0);

// Reads a file from a place that other users or programs control (an application's property
// list or icon, a desktop entry): opened without blocking, accepted only when the open
// descriptor is a regular file, and only when it holds at most `max_bytes`. A FIFO, a socket, a
// device, a link to /dev/zero or an oversized file gives none at once, never a hang or a huge
// allocation. `extra_open_flags` as above.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_bytes,
                                             int extra_open_flags = 0);

// The first `bytes` bytes of a file (fewer when it is shorter), opened and checked as
// read_regular_file does; for telling a large file's kind by its header.
std::optional<std::string> read_regular_file_head(const std::string& path, std::size_t bytes,
                                                  int extra_open_flags = 0);

}  // namespace tidora
