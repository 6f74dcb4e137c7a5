#include "engine/process/process_ports.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_set>

#include "core/unicode.h"
#include "platform/child_runner.h"

namespace tidora {
namespace {

// An unsigned decimal with an optional leading "+", nothing else, within the type's range.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T value{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

PortsByPid parse_lsof_listening_ports(std::string_view output, std::span<const std::uint32_t> pids) {
  std::map<std::uint16_t, std::uint32_t> pid_by_port;
  std::size_t pos = 0;
  while (pos < output.size()) {
    auto end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    const auto fields = split_unicode_whitespace(output.substr(pos, end - pos));
    pos = end + 1;
    if (fields.size() < 9) continue;
    const auto pid = parse_unsigned<std::uint32_t>(fields[1]);
    if (!pid) continue;
    std::string_view address = fields[8];
    if (const auto colon = address.rfind(':'); colon != std::string_view::npos) address.remove_prefix(colon + 1);
    const auto port = parse_unsigned<std::uint16_t>(address);
    if (!port) continue;
    pid_by_port[*port] = *pid;
  }

  const std::unordered_set<std::uint32_t> wanted(pids.begin(), pids.end());
  PortsByPid result;
  for (const auto& [port, pid] : pid_by_port) {
    if (wanted.contains(pid)) result[pid].push_back(port);
  }
  for (auto& [pid, ports] : result) std::sort(ports.begin(), ports.end());
  return result;
}

PortsByPid listening_ports_by_pid(std::span<const std::uint32_t> pids, ChildRunner& runner) {
  // The exit status is not looked at: lsof also fails when merely some files were unreadable.
  const auto out = runner.run({"lsof", {"-iTCP", "-sTCP:LISTEN", "-P", "-n"}, current_environment(), std::nullopt});
  if (!out || !is_valid_utf8(out->out)) return {};
  return parse_lsof_listening_ports(out->out, pids);
}

PortsByPid listening_ports_by_pid(std::span<const std::uint32_t> pids) {
  return listening_ports_by_pid(pids, system_child_runner());
}

}  // namespace tidora
