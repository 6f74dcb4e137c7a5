// What the program sends the page, in order: answers to calls and callbacks, as frames of an
// event stream. Frames wait here until the page's stream is open and can take them; a stream
// that breaks is dropped, and its unfinished frame goes again in full to the next one (the page
// ignores a frame that a stream's end cut short).
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace tidora {

class EventStream {
 public:
  // More than this many bytes waiting and further frames are dropped.
  static constexpr std::size_t kDefaultMaxWaiting = 8u << 20;

  explicit EventStream(std::size_t max_waiting = kDefaultMaxWaiting) : max_waiting_(max_waiting) {}
  ~EventStream() { close(); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Makes `fd` (the writing end of a connected socket) the stream, closing an earlier one.
  void attach(int fd);
  // Closes the stream; waiting frames stay for the next one.
  void close();
  // Closes the stream and drops every waiting frame: the document they were for is gone.
  void reset();

  // Queues a frame; false when it was dropped because too much is waiting already.
  bool push(std::string frame);

  enum class Flush {
    Done,      // nothing waits
    Blocked,   // the stream takes no more now: write again once it is writable
    NoStream,  // frames wait for a stream
  };
  // Writes what the stream takes without blocking.
  Flush flush();

  int fd() const { return fd_; }
  std::size_t waiting_bytes() const { return waiting_bytes_; }

 private:
  std::size_t max_waiting_;
  int fd_ = -1;
  std::deque<std::string> frames_;
  std::size_t sent_ = 0;  // bytes of frames_.front() the current stream has taken
  std::size_t waiting_bytes_ = 0;
};

}  // namespace tidora
