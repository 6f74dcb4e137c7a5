// Which processes listen on which TCP ports.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace tidora {

// Ascending ports by pid; pids without ports are absent.
using PortsByPid = std::map<std::uint32_t, std::vector<std::uint16_t>>;

// The listening TCP ports (IPv4 and IPv6) of the requested pids, read now. A port that several
// processes hold belongs to the one with the highest pid, as a listing by pid would end with
// it. Processes whose descriptors cannot be read have none; never fails.
PortsByPid listening_tcp_ports(std::span<const std::uint32_t> pids);

}  // namespace tidora
