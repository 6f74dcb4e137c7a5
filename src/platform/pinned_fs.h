// Acting on exactly what a scan found. A path is pinned at scan time: the folder it was allowed
// under (its root) and the object itself, each with its identity. Removals and moves later open
// that root, walk the rest beneath it without following any link, check both identities and act
// relative to the open parent folder, so a link or a look-alike swapped in at any point cannot
// redirect them.
//
// Errors carry an errno: ESTALE when the root or the object is no longer the one pinned, ELOOP
// when a link (or "..") lies on the way below the root, ENOENT when the object is gone,
// kHoldsMountErrno (platform/mounts.h) when a removal or move would reach into another mount;
// others as the system gave them. No removal ever descends into another mount, even one of the
// same device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/child_runner.h"

namespace tidora {

// What a name led to: device, inode and birth time (0 where the file system keeps none), read
// without following a final link.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t born_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

IoResult<FileIdentity> file_identity(const std::string& path);
// The same for the entry `name` of the open folder `dir`.
IoResult<FileIdentity> entry_identity(int dir, const std::string& name);

struct PinnedPath {
  std::string root;  // absolute and canonical when pinned
  FileIdentity root_identity;
  std::string below;  // plain names joined by "/", exact bytes; empty when the object is the root
  FileIdentity identity;

  // root, then "/" and below when there is something below.
  std::string full() const;
};

// Pins `path` below (or at) `root`; both are taken as they are (canonical paths are expected)
// and the path must lie at or below the root by component. EINVAL when it does not.
IoResult<PinnedPath> pin_path(const std::string& root, const std::string& path);

// An open descriptor, closed with the object.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

// The folder that holds a pinned object, held open, and the object's name in it.
struct PinnedParent {
  OwnedFd folder;
  std::string name;
};

// How a walk below a root refuses links: openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH, or
// openat with O_NOFOLLOW one name at a time (for kernels without openat2). Auto tries the first
// and falls back when the kernel lacks it.
enum class BeneathWalk { Auto, Openat2, PerComponent };

// The name prefix of an object that a move or removal took by mistake (another one was swapped in
// for the pinned one) and could not put back under its own name. Nothing ever removes entries
// with such names on its own.
inline constexpr std::string_view kReturnedPrefix = "tidora-returned-";

// The moments of an act on an entry at which another process could swap it; tests step in there.
// ClimbBack: emptying a deep tree is about to open a folder again through ".." of its sub-folder.
enum class ActStep { BeforeRename, AfterRename, ClimbBack };

class PinnedFs {
 public:
  explicit PinnedFs(BeneathWalk walk = BeneathWalk::Auto,
                    std::string admin_prompt = "/usr/bin/pkexec", ChildRunner* children = nullptr);

  // Opens the root (no link at its own place) and checks its identity, walks to the object's
  // folder beneath it and checks the object's identity there.
  IoResult<PinnedParent> open_parent(const PinnedPath& pin) const;
  // Opens the pinned object itself, a folder, the same way.
  IoResult<OwnedFd> open_folder(const PinnedPath& pin) const;
  // A folder `below` (plain names) beneath the open folder `dir`, no link on the way.
  IoResult<OwnedFd> open_beneath(int dir, std::string_view below) const;

  // Removes the pinned object where it is: a folder tree through descriptors, links removed as
  // links, never followed.
  IoResult<void> remove(const PinnedPath& pin) const;
  // Removes the entry `name` of the open folder `dir` the same way, leaving any mount below it
  // whole. Something that vanishes meanwhile counts as removed.
  IoResult<void> remove_at(int dir, const std::string& name) const;
  // Removes the entry `name` of the open folder `dir` when it is the object `identity` and holds
  // no mount.
  IoResult<void> remove_entry(int dir, const std::string& name, const FileIdentity& identity) const;

  // Renames the pinned object to `name` inside the open folder `into`, never replacing an entry
  // there; the arrival is checked and undone when it is not the pinned object.
  IoResult<void> move(const PinnedPath& pin, int into, const std::string& name) const;
  // The same for the entry `name` of the open folder `dir`, which must be the object `identity`
  // and hold no mount.
  IoResult<void> move_entry(int dir, const std::string& name, const FileIdentity& identity, int into,
                            const std::string& new_name) const;

  // The removal as the administrator: the pin is checked as above, then `shell_command` (which
  // removes the pin's exact path) runs behind the system's password prompt. That child works by
  // path.
  IoResult<ChildOutput> remove_as_administrator(const PinnedPath& pin, const std::string& shell_command) const;

  BeneathWalk walk() const { return walk_; }

  // Called at each step of a move or removal, so tests can swap an entry at the worst moment.
  void set_step_hook(std::function<void(ActStep)> hook) { step_hook_ = std::move(hook); }

 private:
  void step(ActStep at) const {
    if (step_hook_) step_hook_(at);
  }

  BeneathWalk walk_;
  std::function<void(ActStep)> step_hook_;
  std::string admin_prompt_;
  ChildRunner* children_;
};

// The walk this kernel supports, read once.
PinnedFs& system_pinned_fs();

// Opens the folder at `path` (its last name not followed when it is a link).
IoResult<OwnedFd> open_folder_no_follow(const std::string& path);

// Whether `name` is one an entry takes while it is removed in place (".tidora-removing-<pid>-<n>"):
// what a stopped removal leaves behind, never anyone's cache.
bool is_removal_leftover_name(std::string_view name);

// Finishes the removals that stopped midway in the open folder `dir`: entries with such names,
// owned by us, whose process is gone. The number removed entirely.
std::size_t finish_removal_leftovers(int dir);

// The names in the open folder `dir`, "." and ".." left out.
IoResult<std::vector<std::string>> entry_names(int dir);

}  // namespace tidora
