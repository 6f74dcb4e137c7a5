// Where other file systems are mounted. Removals, moves and size walks stay on the mount they
// start on: a folder bind-mounted (or an sshfs, rclone or container mount) below a cache folder is
// someone else's data, even when it lies on the same device.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tidora {

// The mount a file lies on: the kernel's mount id (0 where it gives none) and the device.
struct MountOf {
  std::uint64_t mount_id = 0;
  std::uint64_t device = 0;
  bool is_dir = false;
  bool same_mount(const MountOf& other) const { return mount_id == other.mount_id && device == other.device; }
};

// For the entry `name` of the open folder `dir`, or for `dir` itself when `name` is empty; a last
// link is not followed.
IoResult<MountOf> mount_of(int dir, const char* name);

// The mount points of a mountinfo text (the fifth field of each line), the kernel's octal
// escapes (\040 for a space and so on) undone.
std::vector<std::string> parse_mount_points(std::string_view mountinfo);

// The first of `mount_points` that is `path` or lies below it by component.
std::optional<std::string> mount_at_or_below(std::string_view path, const std::vector<std::string>& mount_points);

// The mount points this process sees now; empty when they cannot be read.
std::vector<std::string> current_mount_points();

// Where the open folder `dir` is, as this process sees it; "(folder N)" when that cannot be read.
std::string open_folder_path(int dir);

// The errno of a refusal because an object is, or holds, a mount point; the error's description
// is the mount point.
inline constexpr int kHoldsMountErrno = EREMOTE;

// Refuses (kHoldsMountErrno) when the entry `name` of the open folder `dir` is a mount point or
// holds one at any depth below it; other errors as the system gave them.
IoResult<void> refuse_held_mount(int dir, const std::string& name);

}  // namespace tidora
