// The kernel's list of process ids, read directly (the self-check compares it with what the
// process table shows), and what tells a process apart from a later one on the same pid.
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

// This process's start in clock ticks after boot: with its pid, a mark that no later process
// shares. 0 when it cannot be read.
std::uint64_t own_start_ticks();

// Whether the process that started at `start_ticks` still holds `pid`. One that has ended (a
// zombie included) or whose pid another process holds now does not; when the pid is held but its
// start cannot be read, it may be that process, so it counts as living.
bool process_lives(std::uint32_t pid, std::uint64_t start_ticks);

}  // namespace tidora
