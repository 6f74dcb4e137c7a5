// The size a folder tree occupies on the disk, measured in parallel.
#pragma once

#include <cstdint>
#include <string>

namespace tidora {

// What removing `path` would give back to the disk: every regular file at or below it counts
// the smaller of its length and its allocated blocks (a sparse file counts what it occupies).
// A file with several names counts once, and only when all of its names lie inside the tree
// (otherwise removing the tree frees none of it). The walk stays on the mount it starts on:
// what is mounted below, even a bind mount of the same device, adds nothing. The path itself
// is followed when it is a symbolic link; links below it are never followed and add nothing. A
// missing path gives 0, a regular file its own figure; entries that cannot be read are left
// out. Large trees are walked by several threads at once (sub-folders are handed out as tasks
// that idle threads steal); the result equals that of a one-thread walk. Never throws.
std::uint64_t cache_dir_size(const std::string& path);

}  // namespace tidora
