#include "platform/listening_ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/linux/proc_parse.h"
#include "platform/pinned_fs.h"
#include "platform/process_ids.h"

namespace tidora {
namespace {

constexpr int kTcpListen = 10;  // TCP_LISTEN of the kernel's state numbers

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The listening TCP sockets of one address family, asked of the kernel's socket diagnostics;
// none when the kernel refuses the query (then /proc/net is read instead).
std::optional<std::vector<ListeningSocket>> diag_listening(int family) {
  const OwnedFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.header.nlmsg_seq = 1;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << kTcpListen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  std::vector<ListeningSocket> sockets;
  alignas(nlmsghdr) char buf[32 * 1024];
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return sockets;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // IPv6 may be missing from the kernel: a family it does not know has no sockets.
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && family == AF_INET6 &&
            (err->error == -ENOENT || err->error == -EAFNOSUPPORT)) {
          return sockets;
        }
        return std::nullopt;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (msg->idiag_state != kTcpListen || msg->idiag_inode == 0) continue;
      sockets.push_back({msg->idiag_inode, ntohs(msg->id.idiag_sport)});
    }
  }
}

// Every listening TCP socket of both families: from the socket diagnostics, else from the
// tables in /proc/net (which list every TCP socket, established ones included).
std::vector<ListeningSocket> listening_sockets() {
  auto v4 = diag_listening(AF_INET);
  auto v6 = v4 ? diag_listening(AF_INET6) : std::nullopt;
  if (v4 && v6) {
    v4->insert(v4->end(), v6->begin(), v6->end());
    return std::move(*v4);
  }
  std::vector<ListeningSocket> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (const auto text = read_small_file(table)) {
      for (const auto& socket : parse_listening_tcp(*text)) sockets.push_back(socket);
    }
  }
  return sockets;
}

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

// The socket inode that descriptor `fd_name` of the folder `dir_fd` is, if a socket.
std::optional<std::uint64_t> socket_at(int dir_fd, const char* fd_name) {
  char link[64];
  const ssize_t n = ::readlinkat(dir_fd, fd_name, link, sizeof link);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return std::nullopt;
  return socket_inode(std::string_view(link, static_cast<std::size_t>(n)));
}

// Who holds each listening socket, kept from one lookup to the next: walking the descriptors of
// every process is most of what a lookup costs, and between two lookups a few processes start
// and a few sockets open. Each lookup checks every holder it knows by one link (the descriptor
// may have been closed), walks the processes it has not seen before (a new process may have
// inherited a socket) and walks every process only when a listening socket has no holder it
// knows of and none was found for it before.
class HolderIndex {
 public:
  PortsByPid lookup(std::span<const std::uint32_t> pids) {
    const std::vector<ListeningSocket> sockets = listening_sockets();
    std::unordered_map<std::uint64_t, std::uint16_t> port_of;
    for (const auto& s : sockets) port_of.emplace(s.inode, s.port);
    forget_closed(port_of);

    const std::vector<std::uint32_t> all = list_process_ids().value_or(std::vector<std::uint32_t>{});
    std::unordered_set<std::uint32_t> now(all.begin(), all.end());
    for (auto it = holders_.begin(); it != holders_.end();) {
      std::erase_if(it->second, [&](const Holder& h) { return !now.contains(h.pid) || !still_holds(h, it->first); });
      it = it->second.empty() ? holders_.erase(it) : std::next(it);
    }
    for (const std::uint32_t pid : all) {
      if (!walked_.contains(pid)) walk(pid, port_of);
    }
    const bool unknown = std::any_of(port_of.begin(), port_of.end(), [&](const auto& entry) {
      return !holders_.contains(entry.first) && !unheld_.contains(entry.first);
    });
    if (unknown) {
      // The new processes were walked just now, and the holders kept are checked.
      for (const std::uint32_t pid : all) {
        if (walked_.contains(pid)) walk(pid, port_of);
      }
      unheld_.clear();
      for (const auto& [inode, port] : port_of) {
        if (!holders_.contains(inode)) unheld_.insert(inode);
      }
    }
    walked_ = std::move(now);

    // A port that several processes hold belongs to the highest pid among them.
    std::unordered_map<std::uint16_t, std::uint32_t> owner;
    for (const auto& [inode, held_by] : holders_) {
      auto& top = owner[port_of.at(inode)];
      for (const Holder& h : held_by) top = std::max(top, h.pid);
    }
    const std::unordered_set<std::uint32_t> asked(pids.begin(), pids.end());
    PortsByPid result;
    for (const auto& [port, pid] : owner) {
      if (asked.contains(pid)) result[pid].push_back(port);
    }
    // Each port has one owner, so a pid's ports need only their order.
    for (auto& [pid, ports] : result) std::sort(ports.begin(), ports.end());
    return result;
  }

 private:
  struct Holder {
    std::uint32_t pid;
    int fd;
  };

  // Sockets no longer listening are no one's.
  void forget_closed(const std::unordered_map<std::uint64_t, std::uint16_t>& port_of) {
    std::erase_if(holders_, [&](const auto& entry) { return !port_of.contains(entry.first); });
    std::erase_if(unheld_, [&](std::uint64_t inode) { return !port_of.contains(inode); });
  }

  static bool still_holds(const Holder& h, std::uint64_t inode) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/fd/%d", h.pid, h.fd);
    return socket_at(AT_FDCWD, path) == inode;
  }

  // Notes each listening socket among the descriptors of `pid`.
  void walk(std::uint32_t pid, const std::unordered_map<std::uint64_t, std::uint16_t>& port_of) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/fd", pid);
    std::unique_ptr<DIR, CloseDir> fds(::opendir(path));
    if (!fds) return;  // gone, or another user's
    const int dir_fd = ::dirfd(fds.get());
    while (const dirent* entry = ::readdir(fds.get())) {
      if (entry->d_name[0] == '.') continue;
      const auto inode = socket_at(dir_fd, entry->d_name);
      if (!inode || !port_of.contains(*inode)) continue;
      int fd = 0;
      std::from_chars(entry->d_name, entry->d_name + std::strlen(entry->d_name), fd);
      auto& held_by = holders_[*inode];
      const bool known = std::any_of(held_by.begin(), held_by.end(), [&](const Holder& h) { return h.pid == pid; });
      if (!known) held_by.push_back({pid, fd});
    }
  }

  std::unordered_map<std::uint64_t, std::vector<Holder>> holders_;
  std::unordered_set<std::uint64_t> unheld_;  // listening, and no process we can read holds it
  std::unordered_set<std::uint32_t> walked_;  // the processes of the previous lookup
};

}  // namespace

PortsByPid listening_tcp_ports(std::span<const std::uint32_t> pids) {
  if (pids.empty()) return {};
  static std::mutex mutex;
  static HolderIndex index;
  const std::lock_guard lock(mutex);
  return index.lookup(pids);
}

}  // namespace tidora
