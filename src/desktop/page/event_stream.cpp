/*
 * Implements EventStream's queue and its non-blocking writer. push appends frames and counts their
 * bytes against the limit, and flush sends from the front frame onward. attach, close and reset
 * swap or drop the socket, while sent_ records how far into the front frame the current socket has
 * got.
 */
#include "desktop/page/event_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tidora {

void EventStream::attach(int fd) {
  // Closing first releases any earlier socket and zeroes sent_, so an unfinished front frame
  // starts over from its first byte on the new socket.
  close();
  fd_ = fd;
  const int flags = ::fcntl(fd_, F_GETFL);
  // If the flags cannot be read, the socket is left blocking, but MSG_DONTWAIT in flush still
  // keeps each send from waiting.
  if (flags != -1) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

void EventStream::close() {
  if (fd_ != -1) ::close(std::exchange(fd_, -1));
  sent_ = 0;
}

void EventStream::reset() {
  close();
  frames_.clear();
  waiting_bytes_ = 0;
}

bool EventStream::push(std::string frame) {
  if (frame.empty()) return true;
  if (waiting_bytes_ + frame.size() > max_waiting_) return false;
  waiting_bytes_ += frame.size();
  frames_.push_back(std::move(frame));
  return true;
}

EventStream::Flush EventStream::flush() {
  while (!frames_.empty()) {
    if (fd_ == -1) return Flush::NoStream;
    const std::string& front = frames_.front();
    // MSG_NOSIGNAL makes a vanished reader show up as an error return here instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = ::send(fd_, front.data() + sent_, front.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Flush::Blocked;
      // The reader is gone.
      close();
      return Flush::NoStream;
    }
    // A partial send only advances sent_. For example, 3 of 10 bytes leaves sent_ at 3 and the
    // frame at the front, and the next flush resumes at byte 3.
    sent_ += static_cast<std::size_t>(n);
    if (sent_ == front.size()) {
      waiting_bytes_ -= front.size();
      frames_.pop_front();
      sent_ = 0;
    }
  }
  return Flush::Done;
}

}  // namespace tidora
