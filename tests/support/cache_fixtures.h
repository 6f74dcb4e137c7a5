// Building cache folders for scanner tests without writing their bytes.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tidora::testing {

// A file of `size` bytes whose blocks are allocated (as cheap as a sparse one, but it occupies
// what it says, as the sizes count), parent folders created. Throws when the disk refuses.
void allocated_file(const std::filesystem::path& path, std::uintmax_t size);

// Sets a folder's access and modification times to `days` ago (links not followed). Call it
// last, right before a scan: reading the folder may move its access time again.
void set_days_old(const std::filesystem::path& path, int days);

// A node_modules folder at `at` holding `size` bytes, last used `days` ago; its canonical path.
std::filesystem::path make_node_modules(const std::filesystem::path& at, std::uintmax_t size, int days);

}  // namespace tidora::testing
