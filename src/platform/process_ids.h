// The kernel's list of process ids, read directly (the self-check compares it with what the
// process table shows).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tidora {

// The id of every process, in the kernel's order; none when the list cannot be read.
std::optional<std::vector<std::uint32_t>> list_process_ids();

}  // namespace tidora
