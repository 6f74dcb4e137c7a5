// Listening TCP ports of processes, from one run of lsof.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string_view>
#include <vector>

namespace tidora {

class ChildRunner;

// Ascending ports by pid; pids without ports are absent.
using PortsByPid = std::map<std::uint32_t, std::vector<std::uint16_t>>;

// The ports of the requested pids in the output of "lsof -iTCP -sTCP:LISTEN -P -n": field 2 is
// the pid, field 9 the address whose text after the last ":" is the port. Lines that do not
// parse are skipped; a port listed by several processes belongs to the last one.
PortsByPid parse_lsof_listening_ports(std::string_view output, std::span<const std::uint32_t> pids);

// Runs lsof (found on our PATH) once. Empty when it cannot be started or prints non-UTF-8 text.
PortsByPid listening_ports_by_pid(std::span<const std::uint32_t> pids);
PortsByPid listening_ports_by_pid(std::span<const std::uint32_t> pids, ChildRunner& runner);

// Where the scans take their ports from; tests substitute a recording fake.
using PortLookup = std::function<PortsByPid(std::span<const std::uint32_t>)>;

}  // namespace tidora
