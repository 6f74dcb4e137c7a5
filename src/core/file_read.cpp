#include "core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tidora {

namespace {

// Reads `fd` to its end, or up to `limit` bytes plus one so that a file that grew past its
// limit after the size check is still refused.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

// Opens `path` without waiting and keeps the descriptor only when it is a regular file (`st`
// then holds its status); -1 otherwise. O_NONBLOCK keeps the open of a FIFO without a writer
// from waiting; O_NOCTTY keeps a terminal from becoming ours. Neither changes how a regular
// file reads.
int open_regular(const std::string& path, int extra_open_flags, struct stat& st) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_open_flags);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

std::optional<std::string> read_file_contents(const std::string& path, int extra_open_flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_open_flags);
  if (fd < 0) return std::nullopt;
  auto out = read_all(fd, static_cast<std::size_t>(-1) - 1);
  ::close(fd);
  return out;
}

std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_bytes,
                                             int extra_open_flags) {
  struct stat st{};
  const int fd = open_regular(path, extra_open_flags, st);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  if (static_cast<std::uint64_t>(st.st_size) <= max_bytes) out = read_all(fd, max_bytes);
  ::close(fd);
  return out;
}

std::optional<std::string> read_regular_file_head(const std::string& path, std::size_t bytes,
                                                  int extra_open_flags) {
  struct stat st{};
  const int fd = open_regular(path, extra_open_flags, st);
  if (fd < 0) return std::nullopt;
  std::string head(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::read(fd, head.data() + got, bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

}  // namespace tidora
