#include "platform/quiet_dir.h"

#include <fcntl.h>

#include <cerrno>

namespace tidora {

int open_dir_keep_atime(int dir_fd, const char* path, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  // O_NOATIME is allowed only to the folder's owner (or with CAP_FOWNER); anyone else gets
  // EPERM and reads the folder the ordinary way.
  const int fd = ::openat(dir_fd, path, flags | O_NOATIME);
  if (fd >= 0 || errno != EPERM) return fd;
  return ::openat(dir_fd, path, flags);
}

}  // namespace tidora
