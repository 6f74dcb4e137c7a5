/*
 * Reads a process's command line from /proc/<pid>/cmdline and splits it at NULs into its
 * arguments. A file that cannot be opened gives no arguments.
 */
#include "platform/process_args.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tidora {

std::vector<std::string> process_arguments(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read cut short by a signal is retried; end of file or any other error stops with what was
    // read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // NUL-separated, usually with a trailing NUL.
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text, start, end - start);
    // Start steps past the NUL. With a trailing NUL it then equals size, so no empty last argument
    // is added.
    start = end + 1;
  }
  return args;
}

}  // namespace tidora
