// Opening folders for reading without counting the read as a use of the folder.
#pragma once

namespace tidora {

// Opens the folder `path` (relative to `dir_fd`, or AT_FDCWD) read-only, close-on-exec; with
// `follow` false a symbolic link is refused. Where the system lets us, the folder's access time
// is left as it was: measuring an old folder must not make it look recently used to the next
// scan. Returns the descriptor, or -1 with errno set.
int open_dir_keep_atime(int dir_fd, const char* path, bool follow);

}  // namespace tidora
