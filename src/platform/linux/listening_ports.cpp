#include "platform/listening_ports.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "platform/linux/proc_parse.h"
#include "platform/process_ids.h"

namespace tidora {
namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The inode of a descriptor link "socket:[12345]", none for anything else.
std::optional<std::uint64_t> socket_inode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  link = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  std::uint64_t inode = 0;
  const auto [ptr, ec] = std::from_chars(link.data(), link.data() + link.size(), inode);
  if (ec != std::errc{} || ptr != link.data() + link.size()) return std::nullopt;
  return inode;
}

}  // namespace

PortsByPid listening_tcp_ports(std::span<const std::uint32_t> pids) {
  if (pids.empty()) return {};
  std::unordered_map<std::uint64_t, std::uint16_t> port_of_inode;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (const auto text = read_small_file(table)) {
      for (const auto& socket : parse_listening_tcp(*text)) port_of_inode.emplace(socket.inode, socket.port);
    }
  }
  if (port_of_inode.empty()) return {};

  char link[64];
  // Calls f(port) for each listening port among the descriptors of `pid`.
  const auto for_each_port = [&](std::uint32_t pid, auto&& f) {
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, CloseDir> fds(::opendir(fd_dir.c_str()));
    if (!fds) return;  // gone, or another user's
    const int dir_fd = ::dirfd(fds.get());
    while (const dirent* entry = ::readdir(fds.get())) {
      if (entry->d_name[0] == '.') continue;
      const ssize_t n = ::readlinkat(dir_fd, entry->d_name, link, sizeof link);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
      const auto inode = socket_inode(std::string_view(link, static_cast<std::size_t>(n)));
      if (!inode) continue;
      if (const auto it = port_of_inode.find(*inode); it != port_of_inode.end()) f(it->second);
    }
  };

  // Only the ports that a requested process holds can end up in the answer; when none holds
  // one, no other process needs to be looked at.
  // What each requested process holds is kept, so the walk below reads no process twice (a
  // list of every process would otherwise read every descriptor twice).
  std::unordered_set<std::uint16_t> unclaimed;
  std::unordered_map<std::uint32_t, std::vector<std::uint16_t>> held;
  for (const std::uint32_t pid : pids) {
    auto& ports = held[pid];
    for_each_port(pid, [&](std::uint16_t port) {
      unclaimed.insert(port);
      ports.push_back(port);
    });
  }
  if (unclaimed.empty()) return {};

  std::vector<std::uint32_t> all = list_process_ids().value_or(std::vector<std::uint32_t>{});
  // From the highest pid down, so the first holder of a port is the one that keeps it. A
  // process below the lowest requested pid cannot take a port from a requested one, and once
  // every port has its holder nothing further can change.
  std::sort(all.begin(), all.end(), std::greater<>());
  const std::uint32_t lowest = *std::min_element(pids.begin(), pids.end());
  PortsByPid result;
  for (const std::uint32_t pid : all) {
    if (pid < lowest || unclaimed.empty()) break;
    const auto claim = [&](std::uint16_t port) {
      if (unclaimed.erase(port) != 0 && held.contains(pid)) result[pid].push_back(port);
    };
    if (const auto it = held.find(pid); it != held.end()) {
      for (const std::uint16_t port : it->second) claim(port);
    } else {
      for_each_port(pid, claim);
    }
  }
  for (auto& [pid, ports] : result) std::sort(ports.begin(), ports.end());
  return result;
}

}  // namespace tidora
