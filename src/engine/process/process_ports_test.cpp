/*
 * Checks the lsof-output parser against canned text, and the live lookup against a real socket and
 * against fake lsof scripts put on PATH. The parser tests settle which lines count: only requested
 * pids, with the port taken after the last colon or from a field that is a bare number, and a port
 * listed twice goes to the process on the last line. The live tests show that a missing lsof gives
 * an empty map, and that its output is used even when the command exits with a failure status.
 */
#include "engine/process/process_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_env.h"

namespace tidora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_script;

// The line for pid 900 lacks the TCP column, and although 900 is requested it gives no port. The
// lines for 901, 902, 9x9 and 5000 carry pids that the main test does not request.
constexpr std::string_view kLsofOutput =
    "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
    "node       4242 ann   21u  IPv4  0x1      0t0  TCP *:3000 (LISTEN)\n"
    "node       4242 ann   22u  IPv6  0x2      0t0  TCP *:3000 (LISTEN)\n"
    "postgres   +777 ann    7u  IPv6  0x3      0t0  TCP [::1]:5432 (LISTEN)\n"
    "postgres    777 ann    8u  IPv4  0x4      0t0  TCP 127.0.0.1:5433 (LISTEN)\n"
    "short       900 ann    8u  IPv4  0x4      0t0  *:6000\n"
    "badpid      9x9 ann    8u  IPv4  0x4      0t0  TCP *:6001 (LISTEN)\n"
    "toolarge    901 ann    8u  IPv4  0x4      0t0  TCP *:70000 (LISTEN)\n"
    "named       902 ann    8u  IPv4  0x4      0t0  TCP *:http (LISTEN)\n"
    "nocolon     903 ann    8u  IPv4  0x4      0t0  TCP 8080 (LISTEN)\n"
    "other      5000 bob    9u  IPv4  0x5      0t0  TCP *:9000 (LISTEN)\n"
    // The same port again: the last line's process owns it.
    "taker      5001 bob    9u  IPv4  0x6      0t0  TCP *:3000 (LISTEN)\n"
    "ruby       4242 ann   23u  IPv4  0x7      0t0  TCP *:1234 (LISTEN)\n";

// Expected result, traced: 4242 keeps only 1234, because its 3000 passes to 5001, whose line comes
// later. 777 gets 5432 from the "+777" line plus 5433. 903 gets 8080 from a field with no colon.
// 900 and 1 get no entry at all.
TEST(LsofParser, PortsOfTheRequestedPids) {
  const std::uint32_t pids[] = {4242, 777, 900, 903, 5001, 1};
  const PortsByPid ports = parse_lsof_listening_ports(kLsofOutput, pids);
  const PortsByPid expected = {{4242, {1234}}, {777, {5432, 5433}}, {903, {8080}}, {5001, {3000}}};
  EXPECT_EQ(ports, expected);
}

TEST(LsofParser, SignedPidsIpv6AndEmptyOutput) {
  const std::uint32_t pids[] = {4242};
  // The 3000 line comes first, yet the expected list is {22, 3000}, so ports come back in
  // ascending order. A pid written with a leading plus is the same pid.
  EXPECT_EQ(parse_lsof_listening_ports("a +4242 u f t d s n *:3000\na 4242 u f t d s n [::1]:22\n", pids),
            (PortsByPid{{4242, {22, 3000}}}));
  EXPECT_EQ(parse_lsof_listening_ports("", pids), PortsByPid{});
  // A bare sign with no digits is not a pid, so neither line counts.
  EXPECT_EQ(parse_lsof_listening_ports("a + u f t d s n *:1\na - u f t d s n *:1\n", pids), PortsByPid{});
}

TEST(ListeningPorts, OwnListeningSocketShowsItsPort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address is zeroed, so the socket binds to port 0 on loopback and the kernel picks a free
  // port, which getsockname reads back.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto port = ntohs(addr.sin_port);

  const std::uint32_t me[] = {static_cast<std::uint32_t>(getpid())};
  const PortsByPid ports = listening_ports_by_pid(me);
  // The socket is closed only after the lookup, so it is still listening while the ports are read.
  close(fd);
  ASSERT_EQ(ports.count(me[0]), 1u);
  EXPECT_NE(std::find(ports.at(me[0]).begin(), ports.at(me[0]).end(), port), ports.at(me[0]).end());
}

TEST(ListeningPorts, MissingOrGarbledLsofGivesNoPorts) {
  TempDir dir;
  const std::uint32_t pids[] = {4242};
  {
    // With PATH pointing at a directory that has no lsof, the lookup finds no command and gives an
    // empty map rather than failing.
    ScopedEnv path("PATH", (dir / "empty").string());
    EXPECT_EQ(listening_ports_by_pid(pids), PortsByPid{});
  }
  write_script(dir / "bin/lsof", "printf 'n 4242 u f t d s n *:3000\\n'\nexit 1\n");
  {
    // A failing exit status does not hide what it printed.
    ScopedEnv path("PATH", (dir / "bin").string());
    EXPECT_EQ(listening_ports_by_pid(pids), (PortsByPid{{4242, {3000}}}));
  }
  // The same line, but with a 0xFF byte (never valid UTF-8) in the command field, yields no ports
  // at all.
  write_script(dir / "bin/lsof", "printf 'n\\377 4242 u f t d s n *:3000\\n'\n");
  {
    ScopedEnv path("PATH", (dir / "bin").string());
    EXPECT_EQ(listening_ports_by_pid(pids), PortsByPid{});
  }
}

}  // namespace
}  // namespace tidora
