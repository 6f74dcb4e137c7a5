/*
 * Passes the requested pids straight to the platform's listening-port reader.
 */
#include "engine/process/process_ports.h"

namespace tidora {

PortsByPid listening_ports_by_pid(std::span<const std::uint32_t> pids) { return listening_tcp_ports(pids); }

}  // namespace tidora
