// Listening TCP ports of processes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "platform/listening_ports.h"

namespace tidora {

// The listening TCP ports of the requested pids, from the kernel's socket tables: no child
// process per reading. Never fails; empty when nothing can be read.
PortsByPid listening_ports_by_pid(std::span<const std::uint32_t> pids);

// Where the scans take their ports from; tests substitute a recording fake.
using PortLookup = std::function<PortsByPid(std::span<const std::uint32_t>)>;

}  // namespace tidora
