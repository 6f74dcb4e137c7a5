// Opening folders for reading without counting the read as a use of the folder.
#pragma once

namespace tidora {

// Opens the folder `path` (relative to `dir_fd`, or AT_FDCWD) read-only, close-on-exec; with
// `follow` false a symbolic link is refused. Where the system lets us, the folder's access time
// is left as it was: measuring an old folder must not make it look recently used to the next
// scan. Returns the descriptor, or -1 with errno set.
int open_dir_keep_atime(int dir_fd, const char* path, bool follow);

// The folder `name` inside the open folder `dir_fd`, opened as above without following a link,
// and only when it lies on the same mount as `dir_fd`: a mount point (a bind mount included)
// gives -1 with errno EXDEV. The kernel checks that during the open, which spares a walk the
// separate look at every folder's mount. Where the kernel cannot (before 5.6, or a filter
// forbids the call), -1 with errno ENOSYS: the caller opens and checks the mount itself.
int open_subdir_on_mount_keep_atime(int dir_fd, const char* name);

}  // namespace tidora
