/*
 * Locates the running executable through the /proc/self/exe link, and replaces the process image
 * with execv, giving back an error only when the exec fails.
 */
#include "platform/program_image.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tidora {

IoResult<std::string> this_program_file() {
  std::string path(256, '\0');
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    // Only a result shorter than the buffer is known to be whole; readlink fills the buffer to the
    // brim for any link as long as it or longer.
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);  // the link may have been cut short
  }
}

IoError replace_process_image(const std::string& program, std::span<const std::string> args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return IoError::from_errno(errno);
}

}  // namespace tidora
