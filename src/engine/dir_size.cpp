#include "engine/dir_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <tbb/task_group.h>

namespace tidora {
namespace {

class TreeWalk {
 public:
  std::uint64_t run(int root_fd, const std::string& root) {
    try {
      walk_dir(root_fd, root);
      group_.wait();
    } catch (...) {
      // Out of memory mid-walk: what was counted so far is the best answer we have.
      try {
        group_.cancel();
        group_.wait();
      } catch (...) {
      }
    }
    return total_.load(std::memory_order_relaxed);
  }

 private:
  void spawn(std::string path) {
    group_.run([this, path = std::move(path)] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) walk_dir(fd, path);
    });
  }

  // Reads one folder (taking ownership of `fd`), sums its files and hands out its sub-folders.
  void walk_dir(int fd, const std::string& path) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    std::uint64_t sum = 0;
    const int dfd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      unsigned char type = entry->d_type;
      struct stat st {};
      if (type == DT_UNKNOWN || type == DT_REG) {
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
          sum += static_cast<std::uint64_t>(st.st_size);
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
      }
      if (type != DT_DIR) continue;
      std::string child;
      child.reserve(path.size() + 1 + std::strlen(name));
      child += path;
      if (child.empty() || child.back() != '/') child += '/';
      child += name;
      spawn(std::move(child));
    }
    ::closedir(dir);
    total_.fetch_add(sum, std::memory_order_relaxed);
  }

  tbb::task_group group_;
  std::atomic<std::uint64_t> total_{0};
};

}  // namespace

std::uint64_t cache_dir_size(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  // The root is opened following links: a cache folder that is itself a link is measured.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  TreeWalk walk;
  return walk.run(fd, path);
}

}  // namespace tidora
