/*
 * Tests the lookup of listening TCP ports by process, and the parser of /proc/net/tcp tables,
 * against sockets this process opens on the loopback. Socket binds to port 0 so the kernel picks a
 * free one and reads it back with getsockname; SpawnedChild starts a child that inherits any
 * socket not marked close-on-exec. The tests cover both address families, a socket shared by two
 * processes, which goes to the higher pid, changes between lookups that the kept index must
 * notice, and agreement with lsof when it is installed.
 */
#include "platform/listening_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/child_runner.h"
#include "platform/linux/proc_parse.h"
#include "support/spawned_child.h"

namespace tidora {
namespace {

TEST(TcpTable, ListeningSocketsOnly) {
  // Rows 0 and 2 are listening (state 0A) with valid ports, 0BB8 = 3000 and 1538 = 5432; row 1 is
  // established, row 3 has a bad port, row 4 has no inode and row 5 has inode 0, so all four are
  // dropped.
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4101 1 0 100 0 0 10 0\n"
      "   1: 0100007F:0BB8 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 4102 1 0 20 4 30 10 -1\n"
      "   2: 00000000000000000000000001000000:1538 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 4103 1 0 100 0 0 10 0\n"
      "   3: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4104 1\n"
      "   4: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0\n"
      "   5: 0100007F:0051 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 0 1\n";
  const auto sockets = parse_listening_tcp(text);
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(sockets[0].inode, 4101u);
  EXPECT_EQ(sockets[0].port, 3000);
  EXPECT_EQ(sockets[1].inode, 4103u);
  EXPECT_EQ(sockets[1].port, 5432);
  EXPECT_TRUE(parse_listening_tcp("").empty());
}

// A socket of this process: `type` on the loopback of `family`, listening when asked.
struct Socket {
  // The zeroed address has port 0, so the kernel assigns one; flags of 0 instead of SOCK_CLOEXEC
  // let a spawned child inherit the socket.
  Socket(int family, int type, bool listening, int flags = SOCK_CLOEXEC) {
    fd = ::socket(family, type | flags, 0);
    EXPECT_GE(fd, 0);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    }
    // bound becomes false if bind or listen fails, and port is only read back on success.
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    if (bound && listening) bound = ::listen(fd, 1) == 0;
    if (bound && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }
  }
  ~Socket() { ::close(fd); }
  int fd = -1;
  bool bound = false;
  std::uint16_t port = 0;
};

// A pid missing from the result yields an empty list.
std::vector<std::uint16_t> ports_of(const PortsByPid& ports, pid_t pid) {
  const auto it = ports.find(static_cast<std::uint32_t>(pid));
  return it == ports.end() ? std::vector<std::uint16_t>{} : it->second;
}

TEST(ListeningPorts, TcpListenersOfBothFamiliesOnly) {
  Socket v4(AF_INET, SOCK_STREAM, true);
  Socket v6(AF_INET6, SOCK_STREAM, true);
  Socket quiet(AF_INET, SOCK_STREAM, false);  // bound, never listening
  Socket udp(AF_INET, SOCK_DGRAM, false);
  // v6 is not required, as the machine may have no IPv6 loopback.
  ASSERT_TRUE(v4.bound && quiet.bound && udp.bound);
  const std::uint32_t me[] = {static_cast<std::uint32_t>(::getpid())};
  const auto mine = ports_of(listening_tcp_ports(me), ::getpid());
  std::vector<std::uint16_t> expected{v4.port};
  if (v6.bound) expected.push_back(v6.port);  // a machine without IPv6 has no tcp6 table
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(mine, expected);
  // An empty pid list gives an empty result.
  EXPECT_TRUE(listening_tcp_ports({}).empty());
}

TEST(ListeningPorts, ASharedListenerBelongsToTheHighestPid) {
  // Not closed on exec: the child holds the same listening socket.
  Socket shared(AF_INET, SOCK_STREAM, true, 0);
  ASSERT_TRUE(shared.bound);
  testing::SpawnedChild child({"/bin/sleep", "30"});
  ::close(shared.fd);
  shared.fd = -1;
  Socket own(AF_INET, SOCK_STREAM, true);
  ASSERT_TRUE(own.bound);
  const pid_t me = ::getpid();
  // The rule under test needs the child's pid above the parent's.
  if (child.pid() < me) GTEST_SKIP() << "pids wrapped around: the child is not the higher one";
  const std::uint32_t both[] = {static_cast<std::uint32_t>(me), static_cast<std::uint32_t>(child.pid())};
  const auto ports = listening_tcp_ports(both);
  EXPECT_EQ(ports_of(ports, child.pid()), std::vector<std::uint16_t>{shared.port});
  EXPECT_EQ(ports_of(ports, me), std::vector<std::uint16_t>{own.port});
  // Asking for the parent alone changes nothing: the child still takes the shared port.
  const std::uint32_t parent[] = {static_cast<std::uint32_t>(me)};
  // Ownership is decided among all holders, not only the pids asked for, so the parent does not
  // get the shared port back.
  EXPECT_EQ(ports_of(listening_tcp_ports(parent), me), std::vector<std::uint16_t>{own.port});
}

bool has_port(const PortsByPid& ports, pid_t pid, std::uint16_t port) {
  const auto held = ports_of(ports, pid);
  return std::find(held.begin(), held.end(), port) != held.end();
}

// What one lookup learnt about who holds which socket must not hide what changed before the
// next: a socket opened by a process seen before, a new process that inherited one, a holder
// that ended, a socket closed.
TEST(ListeningPorts, FollowsSocketsAndHoldersThatChangeBetweenLookups) {
  const pid_t me = ::getpid();
  const std::uint32_t alone[] = {static_cast<std::uint32_t>(me)};
  // This first lookup fills the kept index, so the lookups below test what changes after it.
  listening_tcp_ports(alone);

  // Held by pointer so it can be closed partway through the test.
  auto later = std::make_unique<Socket>(AF_INET, SOCK_STREAM, true);
  ASSERT_TRUE(later->bound);
  EXPECT_TRUE(has_port(listening_tcp_ports(alone), me, later->port)) << "opened by a process seen before";

  Socket shared(AF_INET6, SOCK_STREAM, true, 0);
  if (!shared.bound) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_TRUE(has_port(listening_tcp_ports(alone), me, shared.port));
  {
    testing::SpawnedChild child({"/bin/sleep", "30"});
    if (child.pid() < me) GTEST_SKIP() << "pids wrapped around: the child is not the higher one";
    const std::uint32_t both[] = {static_cast<std::uint32_t>(me), static_cast<std::uint32_t>(child.pid())};
    const auto ports = listening_tcp_ports(both);
    EXPECT_TRUE(has_port(ports, child.pid(), shared.port)) << "inherited by a new process";
    EXPECT_FALSE(has_port(ports, me, shared.port));
    EXPECT_TRUE(has_port(ports, me, later->port));
  }
  // Once the child has ended, its stale holder entry must be dropped and the port returns to this
  // process.
  EXPECT_TRUE(has_port(listening_tcp_ports(alone), me, shared.port)) << "back with the only holder left";

  const std::uint16_t closed = later->port;
  later.reset();
  // A closed socket no longer listens, so its port must vanish from the result.
  EXPECT_FALSE(has_port(listening_tcp_ports(alone), me, closed));
  EXPECT_TRUE(has_port(listening_tcp_ports(alone), me, shared.port));
}

// Pid (field 2) and port (after the last ":" of field 9) of lsof's lines; the last line of a
// port wins, as lsof lists processes by pid.
PortsByPid lsof_ports(const std::string& output, std::span<const std::uint32_t> pids) {
  // Ordered by port, and a later line for the same port overwrites an earlier one, which gives the
  // highest pid as lsof orders its lines.
  std::map<std::uint16_t, std::uint32_t> pid_by_port;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    // Skips the header line, whose second field is "PID", and lines too short to hold a name
    // field.
    if (fields.size() < 9 || fields[1] == "PID") continue;
    const auto colon = fields[8].rfind(':');
    if (colon == std::string::npos) continue;
    pid_by_port[static_cast<std::uint16_t>(std::stoul(fields[8].substr(colon + 1)))] =
        static_cast<std::uint32_t>(std::stoul(fields[1]));
  }
  PortsByPid out;
  for (const auto& [port, pid] : pid_by_port) {
    // Ports are kept only for the pids asked for, and come out ascending because the map is
    // ordered, matching the lookup's sorted lists.
    if (std::find(pids.begin(), pids.end(), pid) != pids.end()) out[pid].push_back(port);
  }
  return out;
}

TEST(ListeningPorts, SameAsLsofForTheSameProcesses) {
  const char* lsof = ::access("/usr/bin/lsof", X_OK) == 0 ? "/usr/bin/lsof" : nullptr;
  if (lsof == nullptr) GTEST_SKIP() << "lsof is not installed: nothing to compare with";
  Socket shared(AF_INET, SOCK_STREAM, true, 0);
  testing::SpawnedChild child({"/bin/sleep", "30"});
  ::fcntl(shared.fd, F_SETFD, FD_CLOEXEC);  // lsof's own run must not hold it too
  Socket v4(AF_INET, SOCK_STREAM, true);
  Socket v6(AF_INET6, SOCK_STREAM, true);
  Socket udp(AF_INET6, SOCK_DGRAM, false);
  ASSERT_TRUE(shared.bound && v4.bound);
  const std::uint32_t pids[] = {static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(child.pid())};
  const auto ours = listening_tcp_ports(pids);
  // Asks lsof for listening TCP sockets only, with numeric ports and addresses so field 9 ends in
  // a port number.
  const auto out = system_child_runner().run(
      {lsof, {"-iTCP", "-sTCP:LISTEN", "-P", "-n"}, current_environment(), std::nullopt});
  ASSERT_TRUE(out);
  EXPECT_EQ(ours, lsof_ports(out->out, pids)) << out->out;
  // The shared and v4 sockets are known to listen, so an empty result would mean both sides found
  // nothing.
  EXPECT_FALSE(ours.empty());
}

}  // namespace
}  // namespace tidora
