/*
 * Tests EventStream against real Unix socket pairs. Frames queued before any stream exists arrive
 * in order once one is attached. A frame cut short by a reader that went away is sent whole on the
 * next stream. The byte limit and reset drop frames.
 */
#include "desktop/page/event_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace tidora {
namespace {

// A connected pair: the stream's end and the reader's end.
std::pair<int, int> socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

// Everything the reader can take now.
std::string drain(int fd) {
  std::string out;
  char buffer[65536];
  while (true) {
    // MSG_DONTWAIT makes drain return as soon as nothing more is readable, instead of waiting for
    // data that will never come.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // Zero means the writer closed, and a negative value here means nothing is readable now; both
    // end the drain.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(EventStream, FramesWaitForTheStreamAndArriveInOrder) {
  EventStream stream;
  ASSERT_TRUE(stream.push("a\n\n"));
  ASSERT_TRUE(stream.push("b\n\n"));
  EXPECT_EQ(stream.flush(), EventStream::Flush::NoStream);
  // Two frames of 3 bytes each are waiting, and flush with no stream sends none of them.
  EXPECT_EQ(stream.waiting_bytes(), 6u);

  auto [ours, reader] = socket_pair();
  stream.attach(ours);
  ASSERT_TRUE(stream.push("c\n\n"));
  EXPECT_EQ(stream.flush(), EventStream::Flush::Done);
  EXPECT_EQ(drain(reader), "a\n\nb\n\nc\n\n");
  EXPECT_EQ(stream.waiting_bytes(), 0u);
  ::close(reader);
}

TEST(EventStream, AFrameCutShortByABrokenStreamGoesAgainInFull) {
  EventStream stream;
  auto [ours, reader] = socket_pair();
  int small = 4096;
  // A small send buffer keeps the 1 MiB frame from fitting, so flush writes only part of it and
  // reports Blocked.
  ASSERT_EQ(::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  stream.attach(ours);
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(stream.push(big));
  ASSERT_TRUE(stream.push("after"));
  EXPECT_EQ(stream.flush(), EventStream::Flush::Blocked);
  const std::string part = drain(reader);
  ASSERT_FALSE(part.empty());
  ASSERT_LT(part.size(), big.size());

  // The reader goes away: the stream is dropped on the next write, nothing is lost.
  ::close(reader);
  // The next send hits the closed reader and fails, which makes flush close the stream itself.
  EventStream::Flush after_close = stream.flush();
  EXPECT_EQ(after_close, EventStream::Flush::NoStream);
  EXPECT_EQ(stream.fd(), -1);
  // The partly sent frame still counts in full, plus 5 bytes for "after", because bytes leave the
  // count only when a whole frame has gone.
  EXPECT_EQ(stream.waiting_bytes(), big.size() + 5);

  auto [next, next_reader] = socket_pair();
  stream.attach(next);
  std::string received;
  // Flush and drain alternate so the socket buffer keeps emptying. The 10000-round bound makes a
  // stalled stream fail the test instead of hanging it.
  for (int i = 0; i < 10000 && stream.flush() != EventStream::Flush::Done; ++i) received += drain(next_reader);
  // Picks up what the last flush, the one that returned Done, wrote after the previous drain.
  received += drain(next_reader);
  EXPECT_EQ(received, big + "after");
  ::close(next_reader);
}

TEST(EventStream, DropsFramesOverItsLimitAndEverythingOnReset) {
  EventStream stream(10);
  EXPECT_TRUE(stream.push("12345"));
  EXPECT_TRUE(stream.push("67890"));
  // 5 + 5 bytes already reach the limit of 10, so one more byte would make 11 > 10 and is dropped.
  EXPECT_FALSE(stream.push("x"));
  EXPECT_EQ(stream.waiting_bytes(), 10u);

  auto [ours, reader] = socket_pair();
  stream.attach(ours);
  stream.reset();
  EXPECT_EQ(stream.fd(), -1);
  EXPECT_EQ(stream.waiting_bytes(), 0u);
  // Nothing waits after the reset, so flush reports Done even without a stream.
  EXPECT_EQ(stream.flush(), EventStream::Flush::Done);
  // The reset closed the stream: the reader sees its end.
  char byte;
  // recv returning 0 is the end of the stream as the reader sees it.
  EXPECT_EQ(::recv(reader, &byte, 1, 0), 0);
  ::close(reader);
}

}  // namespace
}  // namespace tidora
