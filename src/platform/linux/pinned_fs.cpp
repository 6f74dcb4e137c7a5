#include "platform/pinned_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "platform/admin_runner.h"
#include "platform/mounts.h"

namespace tidora {
namespace {

std::unexpected<IoError> fail(int err) { return std::unexpected(IoError::from_errno(err)); }

// Device, inode and birth time: an inode number freed and handed to a new object meanwhile
// does not pass for the old one. File systems without a birth time give 0 there.
IoResult<FileIdentity> identity_at(int dir, const char* name, int flags) {
  struct statx st {};
  if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO | STATX_TYPE | STATX_BTIME, &st) != 0) {
    return fail(errno);
  }
  const std::uint64_t born = (st.stx_mask & STATX_BTIME) != 0
                                 ? static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec
                                 : 0;
  return FileIdentity{::makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, born};
}

IoResult<FileIdentity> identity_of_fd(int fd) { return identity_at(fd, "", AT_EMPTY_PATH); }

// Plain names only: an empty name, "." or ".." would lead somewhere the pin did not name.
bool plain_names(std::string_view below) {
  std::size_t start = 0;
  while (start <= below.size()) {
    const std::size_t end = std::min(below.find('/', start), below.size());
    const std::string_view name = below.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

std::pair<std::string, std::string> split_last(const std::string& below) {
  const auto slash = below.rfind('/');
  if (slash == std::string::npos) return {std::string(), below};
  return {below.substr(0, slash), below.substr(slash + 1)};
}

// Kernels before 5.6 answer openat2 with ENOSYS; then every later walk goes name by name.
std::atomic<bool> g_openat2_missing{false};

IoResult<OwnedFd> walk_openat2(int dir, const std::string& below) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, below.c_str(), &how, sizeof how);
  if (fd < 0) return fail(errno == EXDEV ? ELOOP : errno);
  return OwnedFd(static_cast<int>(fd));
}

IoResult<OwnedFd> walk_per_component(int dir, const std::string& below) {
  OwnedFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return fail(errno);
  std::size_t start = 0;
  while (start <= below.size()) {
    const std::size_t end = std::min(below.find('/', start), below.size());
    const std::string name = below.substr(start, end - start);
    // O_PATH with O_NOFOLLOW opens a link itself, so its type tells it apart.
    OwnedFd next(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return fail(errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return fail(errno);
    if (S_ISLNK(st.st_mode)) return fail(ELOOP);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    current = std::move(next);
    start = end + 1;
  }
  return current;
}

// Opens the root itself: it must be a folder at its own place (not a link) and the pinned one.
IoResult<OwnedFd> open_root(const PinnedPath& pin) {
  OwnedFd root(::open(pin.root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return fail(errno);
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return fail(errno);
  if (S_ISLNK(st.st_mode)) return fail(ELOOP);
  if (TRY(identity_of_fd(root.get())) != pin.root_identity) return fail(ESTALE);
  return root;
}

IoResult<void> check_entry(int dir, const std::string& name, const FileIdentity& expected) {
  if (TRY(identity_at(dir, name.c_str(), 0)) != expected) return fail(ESTALE);
  return {};
}

// A folder of ours that we may not change (0555, as Go's module cache leaves its folders) gets
// our own rights back so that its entries can go, as `rm -rf` users expect of such caches. A
// folder of anyone else keeps its mode: its entries stay and the removal fails.
void own_folder_writable(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
}

// Opens the folder `name` of `dir` to empty it. A folder of ours that we may not read or enter
// (0000) gets our own rights first; the change goes through a descriptor of that very folder.
int open_folder_to_empty(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  OwnedFd path(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (path.get() < 0 || ::fstat(path.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    errno = EACCES;
    return -1;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(path.get());
  if (::chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) {
    errno = EACCES;
    return -1;
  }
  return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Folders whose listings stay open at once while a tree is emptied. A deeper tree does not
// need more: a folder whose listing was closed is opened again, through ".." of its sub-folder and
// checked to be the same folder, when the walk climbs back to it.
constexpr std::size_t kOpenListings = 32;

// One folder on the way down from the top of the tree being emptied.
struct EmptyingLevel {
  std::string name;         // its name in the level above (empty for the top)
  FileIdentity identity;    // what climbing back must find
  DIR* listing = nullptr;   // none while closed to spare descriptors
  // Entries that could not be removed: a listing read again from its start passes over them.
  std::set<std::string> kept;
};

// Closes every listing still open when the walk ends, however it ends.
struct EmptyingPath {
  std::vector<EmptyingLevel> levels;
  std::size_t open = 0;
  ~EmptyingPath() {
    for (auto& level : levels) {
      if (level.listing != nullptr) ::closedir(level.listing);
    }
  }
  void close(EmptyingLevel& level) {
    ::closedir(level.listing);
    level.listing = nullptr;
    --open;
  }
  // Takes over `fd` (closed on failure).
  IoResult<void> push(std::string name, int fd) {
    auto identity = identity_of_fd(fd);
    DIR* listing = identity ? ::fdopendir(fd) : nullptr;
    if (listing == nullptr) {
      const int err = identity ? errno : identity.error().os_error;
      ::close(fd);
      return fail(err);
    }
    if (open == kOpenListings) {
      for (auto& level : levels) {
        if (level.listing != nullptr) {
          close(level);
          break;
        }
      }
    }
    levels.push_back({std::move(name), *identity, listing, {}});
    ++open;
    return {};
  }
};

// Empties the open folder `fd` (taken over), depth first, on the mount `on` alone: a folder
// mounted below it is left whole. Entries that vanish meanwhile count as removed. Every entry is
// tried; the first error is the result. However deep the tree, at most kOpenListings folders are
// open at once; a folder that climbing back does not find where it was (moved meanwhile) ends
// the walk with ESTALE.
IoResult<void> empty_folder_on(int fd, const MountOf& on, const std::function<void(ActStep)>& step) {
  std::optional<IoError> first_error;
  const auto note_error = [&](IoError error) {
    if (error.os_error != ENOENT && !first_error) first_error = std::move(error);
  };
  const auto note = [&](int err) { note_error(IoError::from_errno(err)); };
  const auto result = [&]() -> IoResult<void> {
    if (first_error) return std::unexpected(std::move(*first_error));
    return {};
  };
  EmptyingPath path;
  own_folder_writable(fd);
  TRY_VOID(path.push(std::string(), fd));
  while (!path.levels.empty()) {
    EmptyingLevel& level = path.levels.back();
    const int dfd = ::dirfd(level.listing);
    errno = 0;
    const dirent* entry = ::readdir(level.listing);
    if (entry == nullptr) {
      if (errno != 0) note(errno);
      if (path.levels.size() == 1) break;
      // This folder is as empty as it gets: climb back and remove it there.
      EmptyingLevel& parent = path.levels[path.levels.size() - 2];
      if (parent.listing == nullptr) {
        if (step) step(ActStep::ClimbBack);
        const int up = ::openat(dfd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        auto found = up >= 0 ? identity_of_fd(up) : IoResult<FileIdentity>(fail(errno));
        if (!found || *found != parent.identity || (parent.listing = ::fdopendir(up)) == nullptr) {
          const int err = !found ? found.error().os_error : *found != parent.identity ? ESTALE : errno;
          if (up >= 0) ::close(up);
          note(err);
          return result();
        }
        ++path.open;
      }
      const std::string name = std::move(level.name);
      path.close(level);
      path.levels.pop_back();
      if (::unlinkat(::dirfd(parent.listing), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        note(errno);
        parent.kept.insert(name);
      }
      continue;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (!level.kept.empty() && level.kept.contains(name)) continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        note(errno);
        level.kept.insert(name);
        continue;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (!is_dir) {
      if (::unlinkat(dfd, name, 0) == 0) continue;
      if (errno != EISDIR) {
        note(errno);
        level.kept.insert(name);
        continue;
      }
    }
    const int sub = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
    const int sub_fd = sub >= 0 ? sub : open_folder_to_empty(dfd, name);
    if (sub_fd < 0) {
      note(errno);
      level.kept.insert(name);
      continue;
    }
    if (auto sub_mount = mount_of(sub_fd, ""); !sub_mount || !sub_mount->same_mount(on)) {
      note_error(sub_mount ? IoError{kHoldsMountErrno, open_folder_path(sub_fd)} : sub_mount.error());
      ::close(sub_fd);
      level.kept.insert(name);
      continue;
    }
    own_folder_writable(sub_fd);
    std::string sub_name(name);
    // `level` may move as the path grows.
    if (auto pushed = path.push(sub_name, sub_fd); !pushed) {
      note_error(std::move(pushed).error());
      path.levels.back().kept.insert(std::move(sub_name));
    }
  }
  return result();
}

IoResult<void> empty_folder(int fd, const std::function<void(ActStep)>& step) {
  auto on = mount_of(fd, "");
  if (!on) {
    ::close(fd);
    return std::unexpected(on.error());
  }
  return empty_folder_on(fd, *on, step);
}

std::atomic<std::uint64_t> g_aside_counter{0};

constexpr std::string_view kRemovingPrefix = ".tidora-removing-";

// The pid in a leftover's name; none when the name is not one.
std::optional<pid_t> removing_pid(std::string_view name) {
  if (!name.starts_with(kRemovingPrefix)) return std::nullopt;
  name.remove_prefix(kRemovingPrefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.size() <= 19 &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view pid = name.substr(0, dash);
  if (!digits(pid) || !digits(name.substr(dash + 1)) || pid.size() > 9) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

// Renames the entry to a name of its own in the same folder, never replacing one.
IoResult<std::string> rename_aside(int dir, const std::string& name) {
  for (int tries = 0; tries < 100; ++tries) {
    const std::string aside = std::string(kRemovingPrefix) + std::to_string(::getpid()) + "-" + std::to_string(g_aside_counter++);
    if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return fail(errno);
  }
  return fail(EEXIST);
}

// An object taken by mistake (another one was swapped in for the pinned one after its check)
// goes back where it was found. When its name there is taken meanwhile, it goes back beside it
// under a "tidora-returned-" name; when that folder will not take it either, it gets such a name
// where it is. No staging sweep and no emptying of the Trash takes those names, so it is never
// removed. The refusal says where it now lies.
IoError return_swapped(int from, const std::string& name, int home, const std::string& home_name) {
  IoError refused = IoError::from_errno(ESTALE);
  if (::renameat2(from, name.c_str(), home, home_name.c_str(), RENAME_NOREPLACE) == 0) return refused;
  const auto lies_at = [&](int dir, const std::string& where) {
    refused.description += "; the object found in its place was left at " + open_folder_path(dir) + "/" + where;
    return refused;
  };
  for (int n = 1; n <= 100; ++n) {
    const std::string returned = std::string(kReturnedPrefix) + std::to_string(n) + "-" + home_name;
    if (::renameat2(from, name.c_str(), home, returned.c_str(), RENAME_NOREPLACE) == 0) return lies_at(home, returned);
    if (errno != EEXIST) break;
  }
  for (int n = 1; n <= 100; ++n) {
    const std::string returned = std::string(kReturnedPrefix) + std::to_string(n);
    if (::renameat2(from, name.c_str(), from, returned.c_str(), RENAME_NOREPLACE) == 0) return lies_at(from, returned);
    if (errno != EEXIST) break;
  }
  return lies_at(from, name);
}

}  // namespace

IoResult<FileIdentity> file_identity(const std::string& path) { return identity_at(AT_FDCWD, path.c_str(), 0); }

IoResult<FileIdentity> entry_identity(int dir, const std::string& name) { return identity_at(dir, name.c_str(), 0); }

std::string PinnedPath::full() const {
  if (below.empty()) return root;
  return root.ends_with('/') ? root + below : root + "/" + below;
}

IoResult<PinnedPath> pin_path(const std::string& root, const std::string& path) {
  std::string trimmed_root = root;
  while (trimmed_root.size() > 1 && trimmed_root.back() == '/') trimmed_root.pop_back();
  std::string below;
  if (path != trimmed_root) {
    const std::string prefix = trimmed_root == "/" ? trimmed_root : trimmed_root + "/";
    if (!path.starts_with(prefix)) return fail(EINVAL);
    below = path.substr(prefix.size());
    while (!below.empty() && below.back() == '/') below.pop_back();
    if (!below.empty() && !plain_names(below)) return fail(EINVAL);
  }
  PinnedPath pin{trimmed_root, TRY(file_identity(trimmed_root)), below, {}};
  pin.identity = below.empty() ? pin.root_identity : TRY(file_identity(pin.full()));
  return pin;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

int OwnedFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

PinnedFs::PinnedFs(BeneathWalk walk, std::string admin_prompt, ChildRunner* children)
    : walk_(walk), admin_prompt_(std::move(admin_prompt)), children_(children) {}

IoResult<OwnedFd> PinnedFs::open_beneath(int dir, std::string_view below) const {
  const std::string names(below);
  if (!plain_names(names)) return fail(ELOOP);
  const bool name_by_name =
      walk_ == BeneathWalk::PerComponent || (walk_ == BeneathWalk::Auto && g_openat2_missing.load());
  if (name_by_name) return walk_per_component(dir, names);
  auto opened = walk_openat2(dir, names);
  if (!opened && opened.error().os_error == ENOSYS && walk_ == BeneathWalk::Auto) {
    g_openat2_missing.store(true);
    return walk_per_component(dir, names);
  }
  return opened;
}

IoResult<PinnedParent> PinnedFs::open_parent(const PinnedPath& pin) const {
  OwnedFd root = TRY(open_root(pin));
  if (pin.below.empty()) {
    // The object is the root: its own folder is reached by path, and the name in it must lead to
    // the very root that was opened.
    const auto slash = pin.root.rfind('/');
    if (slash == std::string::npos || pin.root == "/") return fail(EINVAL);
    const std::string parent_path = slash == 0 ? "/" : pin.root.substr(0, slash);
    OwnedFd parent(::open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return fail(errno);
    PinnedParent out{std::move(parent), pin.root.substr(slash + 1)};
    TRY_VOID(check_entry(out.folder.get(), out.name, pin.identity));
    return out;
  }
  auto [folder_below, name] = split_last(pin.below);
  OwnedFd folder = folder_below.empty() ? std::move(root) : TRY(open_beneath(root.get(), folder_below));
  TRY_VOID(check_entry(folder.get(), name, pin.identity));
  return PinnedParent{std::move(folder), std::move(name)};
}

IoResult<OwnedFd> PinnedFs::open_folder(const PinnedPath& pin) const {
  PinnedParent parent = TRY(open_parent(pin));
  OwnedFd folder(::openat(parent.folder.get(), parent.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return fail(errno == ENOTDIR ? ESTALE : errno);
  if (TRY(identity_of_fd(folder.get())) != pin.identity) return fail(ESTALE);
  return folder;
}

IoResult<void> PinnedFs::remove_at(int dir, const std::string& name) const {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return fail(errno);
  const int sub = open_folder_to_empty(dir, name.c_str());
  if (sub < 0) return errno == ENOENT ? IoResult<void>{} : fail(errno);
  const auto here = mount_of(dir, "");
  const auto there = mount_of(sub, "");
  if (!here || !there || !there->same_mount(*here)) {
    ::close(sub);
    if (!here) return std::unexpected(here.error());
    if (!there) return std::unexpected(there.error());
    return std::unexpected(IoError{kHoldsMountErrno, open_folder_path(dir) + "/" + name});
  }
  auto emptied = empty_folder_on(sub, *there, step_hook_);
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return emptied ? fail(errno) : emptied;
  }
  return emptied;
}

IoResult<void> PinnedFs::remove(const PinnedPath& pin) const {
  PinnedParent parent = TRY(open_parent(pin));
  return remove_entry(parent.folder.get(), parent.name, pin.identity);
}

IoResult<void> PinnedFs::remove_entry(int dir, const std::string& name, const FileIdentity& identity) const {
  TRY_VOID(check_entry(dir, name, identity));
  TRY_VOID(refuse_held_mount(dir, name));
  // Another object may be swapped in under the name after that check, and removal by name would
  // take it. So the entry first goes to a private name in the same folder and is checked there:
  // whatever is removed is what that check saw.
  step(ActStep::BeforeRename);
  const std::string aside = TRY(rename_aside(dir, name));
  step(ActStep::AfterRename);
  if (auto held = check_entry(dir, aside, identity); !held) {
    return std::unexpected(return_swapped(dir, aside, dir, name));
  }
  struct stat st {};
  if (::fstatat(dir, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, aside.c_str(), 0) != 0 && errno != ENOENT) {
      const int err = errno;
      ::renameat2(dir, aside.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
      return fail(err);
    }
    return {};
  }
  // The folder is emptied through a descriptor checked once more, so its contents are the
  // pinned folder's.
  const int sub = open_folder_to_empty(dir, aside.c_str());
  if (sub < 0 || TRY(identity_of_fd(sub)) != identity) {
    if (sub >= 0) ::close(sub);
    return std::unexpected(return_swapped(dir, aside, dir, name));
  }
  auto emptied = empty_folder(sub, step_hook_);
  if (::unlinkat(dir, aside.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    const int err = errno;
    // What could not be removed goes back under its own name, where the user looks for it.
    ::renameat2(dir, aside.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
    return emptied ? fail(err) : emptied;
  }
  return emptied;
}

IoResult<void> PinnedFs::move(const PinnedPath& pin, int into, const std::string& name) const {
  PinnedParent parent = TRY(open_parent(pin));
  return move_entry(parent.folder.get(), parent.name, pin.identity, into, name);
}

IoResult<void> PinnedFs::move_entry(int dir, const std::string& name, const FileIdentity& identity, int into,
                                    const std::string& new_name) const {
  TRY_VOID(check_entry(dir, name, identity));
  // A mount carried along would be emptied wherever the object ends up.
  TRY_VOID(refuse_held_mount(dir, name));
  step(ActStep::BeforeRename);
  if (::renameat2(dir, name.c_str(), into, new_name.c_str(), RENAME_NOREPLACE) != 0) return fail(errno);
  step(ActStep::AfterRename);
  // Swapped in between the check and the rename: it goes back and the move is refused.
  if (auto arrived = check_entry(into, new_name, identity); !arrived) {
    return std::unexpected(return_swapped(into, new_name, dir, name));
  }
  return {};
}

IoResult<ChildOutput> PinnedFs::remove_as_administrator(const PinnedPath& pin, const std::string& shell_command) const {
  const PinnedParent parent = TRY(open_parent(pin));
  TRY_VOID(refuse_held_mount(parent.folder.get(), parent.name));
  return run_as_administrator(shell_command, admin_prompt_,
                              children_ != nullptr ? *children_ : system_child_runner());
}

PinnedFs& system_pinned_fs() {
  static PinnedFs fs;
  return fs;
}

IoResult<OwnedFd> open_folder_no_follow(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  return fd;
}

}  // namespace tidora

namespace tidora {

bool is_removal_leftover_name(std::string_view name) { return removing_pid(name).has_value(); }

std::size_t finish_removal_leftovers(int dir) {
  auto names = entry_names(dir);
  if (!names) return 0;
  std::size_t finished = 0;
  for (const auto& name : *names) {
    const auto pid = removing_pid(name);
    if (!pid) continue;
    // A process that still lives may be removing it right now (this one included).
    if (*pid <= 0 || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) continue;
    if (system_pinned_fs().remove_at(dir, name)) ++finished;
  }
  return finished;
}

IoResult<std::vector<std::string>> entry_names(int dir) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(listing);
  if (err != 0) return fail(err);
  return names;
}

}  // namespace tidora
