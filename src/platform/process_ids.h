// The kernel's list of process ids, read directly (the self-check compares it with what the
// process table shows).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/operation_owner.h"

namespace tidora {

// The id of every process, in the kernel's order; none when the list cannot be read.
std::optional<std::vector<std::uint32_t>> list_process_ids();

// This process as the owner of the operations it runs; none when the system does not tell its
// start or boot.
std::optional<OperationOwner> this_process_as_owner();

// Whether the owner's process still runs: its pid is held, in the same boot, by a process with
// the same start that has not ended (a zombie has).
bool owner_still_runs(const OperationOwner& owner);

}  // namespace tidora
