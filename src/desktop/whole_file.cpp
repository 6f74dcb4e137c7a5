/*
 * Replaces a file in one step. The content goes to a mkstemp file beside the target, which is
 * given its mode, synced, closed and renamed over the target. Every failure after the file is
 * created removes it.
 */
#include "desktop/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/error.h"

namespace tidora {

std::expected<void, std::string> replace_file_whole(const std::filesystem::path& target,
                                                    std::string_view content, mode_t mode) {
  std::string temp = target.string() + ".XXXXXX";
  // mkstemp fills in the Xs of temp in place, so temp holds the real name used for unlinking and
  // renaming.
  const int fd = mkstemp(temp.data());
  if (fd < 0) return std::unexpected(IoError::from_errno(errno).text());
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(err).text());
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 becomes EIO, so the loop cannot spin forever without progress.
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // Sets the mode explicitly, because a file from mkstemp usually starts at 0600.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(errno);
  // The descriptor is already closed here, so the fail lambda, which would close it again, is not
  // used.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(err).text());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(err).text());
  }
  return {};
}

}  // namespace tidora
