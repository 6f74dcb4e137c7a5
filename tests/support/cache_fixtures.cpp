/*
 * Builds on-disk fixtures for scanner tests. allocated_file reserves real blocks with
 * posix_fallocate, and set_days_old backdates both timestamps with utimensat. make_node_modules
 * uses both: it writes the file first and backdates the folder last, because creating the file
 * would otherwise bump the folder's modification time.
 */
#include "support/cache_fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/test_env.h"

namespace tidora::testing {
namespace fs = std::filesystem;

void allocated_file(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  write_file(path, "");
  if (size == 0) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open failed on " + path.string());
  // posix_fallocate returns the error number rather than setting errno, so it is kept and checked
  // after the descriptor is closed.
  const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  ::close(fd);
  if (err != 0) throw std::runtime_error("posix_fallocate failed on " + path.string());
}

void set_days_old(const fs::path& path, int days) {
  // For example, days = 3 gives now minus 72 hours.
  const auto when = std::chrono::system_clock::now() - std::chrono::hours(24) * days;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // The nanosecond count is split into whole seconds and the remainder, as timespec needs.
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const timespec times[2] = {ts, ts};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed on " + path.string());
  }
}

fs::path make_node_modules(const fs::path& at, std::uintmax_t size, int days) {
  allocated_file(at / "left-pad/index.js", size);
  set_days_old(at, days);
  return fs::canonical(at);
}

}  // namespace tidora::testing
