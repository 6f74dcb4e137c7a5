#include "engine/dir_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <tbb/task_group.h>

#include "platform/mounts.h"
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

// What removing a file gives back: its length, or its blocks when fewer (a sparse file).
std::uint64_t occupied(const struct statx& st) {
  return std::min<std::uint64_t>(st.stx_size, st.stx_blocks * 512);
}

constexpr unsigned kFileFields = STATX_TYPE | STATX_SIZE | STATX_BLOCKS | STATX_NLINK | STATX_INO | STATX_MNT_ID;

class TreeWalk {
 public:
  explicit TreeWalk(MountOf on) : on_(on) {}

  std::uint64_t run(int root_fd, const std::string& root) {
    try {
      walk(root_fd, root, true);  // the walk's mount is the root's own
      group_.wait();
      total_.fetch_add(linked_inside(), std::memory_order_relaxed);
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
      // The kernel refuses a mount point while it opens the folder; only where it cannot is
      // the mount looked at afterwards.
      int fd = open_subdir_on_mount_keep_atime(parent->fd, name.c_str());
      if (fd < 0 && errno == EXDEV) return;
      bool on_mount = fd >= 0;
      if (fd < 0 && errno == ENOSYS) fd = open_dir_keep_atime(parent->fd, name.c_str(), false);
      if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        fd = open_dir_keep_atime(AT_FDCWD, child_path(parent->path, name).c_str(), false);
        on_mount = false;
      }
      if (fd >= 0) walk(fd, child_path(parent->path, name), on_mount);
    });
  }

  // Whether the file `st` lies on the mount the walk started on.
  bool on_our_mount(const struct statx& st) const {
    const std::uint64_t id = (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0;
    return MountOf{id, ::makedev(st.stx_dev_major, st.stx_dev_minor)}.same_mount(on_);
  }

  // A file with several names frees its blocks only when every name goes: it counts once, and
  // only when all its names were met inside the tree.
  void note_linked(const struct statx& st) {
    std::lock_guard lock(linked_mutex_);
    Linked& entry = linked_[st.stx_ino];
    entry.names = st.stx_nlink;
    entry.bytes = occupied(st);
    ++entry.seen;
  }

  std::uint64_t linked_inside() {
    std::lock_guard lock(linked_mutex_);
    std::uint64_t sum = 0;
    for (const auto& [inode, entry] : linked_) {
      if (entry.seen >= entry.names) sum += entry.bytes;
    }
    return sum;
  }

  // Reads one folder (taking ownership of `fd`), sums its files and hands out its sub-folders.
  // A folder on another mount (a bind mount, even of the same device) adds nothing.
  // `on_mount`: the folder is known to lie on the walk's mount.
  void walk(int fd, std::string path, bool on_mount) {
    if (!on_mount) {
      if (auto mount = mount_of(fd, ""); !mount || !mount->same_mount(on_)) {
        ::close(fd);
        return;
      }
    }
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
          struct statx st {};
          if (::statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kFileFields, &st) != 0) continue;
          if (S_ISREG(st.stx_mode)) {
            if (!on_our_mount(st)) continue;
            if (st.stx_nlink > 1) {
              note_linked(st);
            } else {
              sum += occupied(st);
            }
            continue;
          }
          type = S_ISDIR(st.stx_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type != DT_DIR) continue;
        if (!self) self = std::make_shared<OpenFolder>(fd, std::move(path));
        spawn(self, name);
      }
    }
    if (!self) ::close(fd);
    total_.fetch_add(sum, std::memory_order_relaxed);
  }

  struct Linked {
    std::uint64_t names = 0;
    std::uint64_t seen = 0;
    std::uint64_t bytes = 0;
  };

  static constexpr std::size_t kBufferSize = 64 * 1024;
  const MountOf on_;
  tbb::task_group group_;
  std::atomic<std::uint64_t> total_{0};
  std::mutex linked_mutex_;
  std::unordered_map<std::uint64_t, Linked> linked_;
};

}  // namespace

std::uint64_t cache_dir_size(const std::string& path) {
  struct statx st {};
  if (path.empty() || ::statx(AT_FDCWD, path.c_str(), 0, kFileFields, &st) != 0) return 0;
  // A file named elsewhere too frees nothing when this name goes.
  if (S_ISREG(st.stx_mode)) return st.stx_nlink > 1 ? 0 : occupied(st);
  if (!S_ISDIR(st.stx_mode)) return 0;
  // The root is opened following links: a cache folder that is itself a link is measured.
  const int fd = open_dir_keep_atime(AT_FDCWD, path.c_str(), true);
  if (fd < 0) return 0;
  const auto on = mount_of(fd, "");
  if (!on) {
    ::close(fd);
    return 0;
  }
  TreeWalk walk(*on);
  return walk.run(fd, path);
}

}  // namespace tidora
