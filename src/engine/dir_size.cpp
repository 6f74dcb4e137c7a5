#include "engine/dir_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <tbb/task_group.h>

#include "platform/quiet_dir.h"

namespace tidora {
namespace {

// An open folder whose sub-folders are still waiting to be opened relative to it; opening by
// name from the parent spares the kernel a walk of the whole path for every folder.
struct OpenFolder {
  int fd;
  std::string path;  // for reopening by path when we run out of descriptors
  OpenFolder(int fd, std::string path) : fd(fd), path(std::move(path)) {}
  ~OpenFolder() { ::close(fd); }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
};

std::string child_path(const std::string& parent, std::string_view name) {
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out += parent;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

class TreeWalk {
 public:
  std::uint64_t run(int root_fd, const std::string& root) {
    try {
      walk(root_fd, root);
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
  void spawn(std::shared_ptr<OpenFolder> parent, std::string name) {
    group_.run([this, parent = std::move(parent), name = std::move(name)] {
      int fd = open_dir_keep_atime(parent->fd, name.c_str(), false);
      if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        fd = open_dir_keep_atime(AT_FDCWD, child_path(parent->path, name).c_str(), false);
      }
      if (fd >= 0) walk(fd, child_path(parent->path, name));
    });
  }

  // Reads one folder (taking ownership of `fd`), sums its files and hands out its sub-folders.
  void walk(int fd, std::string path) {
    thread_local std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    std::shared_ptr<OpenFolder> self;  // made when the first sub-folder shows up
    std::uint64_t sum = 0;
    while (true) {
      const ssize_t n = ::getdents64(fd, buffer.get(), kBufferSize);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer.get() + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN || type == DT_REG) {
          struct stat st {};
          if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          if (S_ISREG(st.st_mode)) {
            sum += static_cast<std::uint64_t>(st.st_size);
            continue;
          }
          type = S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type != DT_DIR) continue;
        if (!self) self = std::make_shared<OpenFolder>(fd, std::move(path));
        spawn(self, name);
      }
    }
    if (!self) ::close(fd);
    total_.fetch_add(sum, std::memory_order_relaxed);
  }

  static constexpr std::size_t kBufferSize = 64 * 1024;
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
  const int fd = open_dir_keep_atime(AT_FDCWD, path.c_str(), true);
  if (fd < 0) return 0;
  TreeWalk walk;
  return walk.run(fd, path);
}

}  // namespace tidora
