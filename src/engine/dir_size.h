// The logical size of a folder tree, measured in parallel.
#pragma once

#include <cstdint>
#include <string>

namespace tidora {

// Sum of st_size of every regular file at or below `path`. The path itself is followed when it
// is a symbolic link; links below it are never followed and add nothing. A missing path gives
// 0, a regular file its own size; entries that cannot be read are left out. Hard links count
// once per link. Large trees are walked by several threads at once (sub-folders are handed out
// as tasks that idle threads steal); the result equals that of a one-thread walk. Never throws.
std::uint64_t cache_dir_size(const std::string& path);

}  // namespace tidora
