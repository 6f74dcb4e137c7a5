#include "platform/quiet_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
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

namespace {
// Set once openat2 turned out to be missing or forbidden; every later call falls back at once.
std::atomic<bool> g_openat2_unusable{false};
}  // namespace

int open_subdir_on_mount_keep_atime(int dir_fd, const char* name) {
  if (g_openat2_unusable.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NOATIME;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir_fd, name, &how, sizeof how);
  if (fd < 0 && errno == EPERM) {
    // Either O_NOATIME is not ours to use, or a filter forbids the call itself.
    how.flags &= ~static_cast<std::uint64_t>(O_NOATIME);
    fd = ::syscall(SYS_openat2, dir_fd, name, &how, sizeof how);
    if (fd < 0 && errno == EPERM) {
      g_openat2_unusable.store(true, std::memory_order_relaxed);
      errno = ENOSYS;
    }
  }
  if (fd < 0 && errno == ENOSYS) g_openat2_unusable.store(true, std::memory_order_relaxed);
  return static_cast<int>(fd);
}

}  // namespace tidora
