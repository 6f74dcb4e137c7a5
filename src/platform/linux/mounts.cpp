/*
 * Decides whether removing or moving a directory entry would take a mount point with it. mount_of
 * identifies the mount of an object by its statx mount id and device. refuse_held_mount first
 * compares the entry's mount with its folder's. For a directory, it then searches the mount points
 * of /proc/self/mountinfo (from parse_mount_points) for any that lies at or below the entry's
 * path. A refusal carries kHoldsMountErrno and the offending path.
 */
#include "platform/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/linux/proc_parse.h"

namespace tidora {
namespace {

// Decodes the backslash escapes that mountinfo uses: "\040" becomes byte 0*64+4*8+0 = 32. A
// backslash not followed by three digits 0–7 is copied as it is.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Trailing slashes of root are trimmed first, but "/" stays. With root "/home/", "/home/a" counts
// as below it and "/homes" does not.
bool at_or_below(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

}  // namespace

IoResult<MountOf> mount_of(int dir, const char* name) {
  // With an empty name, statx describes dir itself. Links and automount points are examined as
  // they are, not followed or triggered.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  struct statx st {};
  if (::statx(dir, name, flags, STATX_TYPE | STATX_MNT_ID, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // Kernels before 5.8 give no mount id: then only another device tells a mount apart.
  const std::uint64_t id = (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0;
  return MountOf{id, ::makedev(st.stx_dev_major, st.stx_dev_minor), S_ISDIR(st.stx_mode)};
}

std::vector<std::string> parse_mount_points(std::string_view mountinfo) {
  std::vector<std::string> points;
  while (!mountinfo.empty()) {
    const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    std::string_view line = mountinfo.substr(0, end);
    // The last line may have no newline, so the clamp keeps the removal within the text.
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    // "<id> <parent> <major:minor> <root> <mount point> ..."
    for (int field = 0; field < 4 && !line.empty(); ++field) {
      const std::size_t space = line.find(' ');
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    // Lines with too few fields leave an empty view here, which the '/' check drops.
    const std::string_view point = line.substr(0, line.find(' '));
    if (point.starts_with('/')) points.push_back(unescape_mount_field(point));
  }
  return points;
}

std::optional<std::string> mount_at_or_below(std::string_view path, const std::vector<std::string>& mount_points) {
  for (const auto& point : mount_points) {
    // Each table entry is tested as the one lying at or below path. The first match in table order
    // wins.
    if (at_or_below(point, path)) return point;
  }
  return std::nullopt;
}

std::vector<std::string> current_mount_points() {
  const auto text = read_small_file("/proc/self/mountinfo");
  return text ? parse_mount_points(*text) : std::vector<std::string>{};
}

std::string open_folder_path(int dir) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(dir);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink does not add a NUL, so the string is built from the returned length.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "(folder " + std::to_string(dir) + ")";
}

IoResult<void> refuse_held_mount(int dir, const std::string& name) {
  const MountOf folder = TRY(mount_of(dir, ""));
  const MountOf entry = TRY(mount_of(dir, name.c_str()));
  std::string path = open_folder_path(dir);
  path += path.ends_with('/') ? name : "/" + name;
  const auto refused = [](std::string mount) {
    return std::unexpected(IoError{kHoldsMountErrno, std::move(mount)});
  };
  // An entry on another mount than its folder is itself a mount point.
  if (!entry.same_mount(folder)) return refused(path);
  if (!entry.is_dir) return {};
  // Below a folder the mount table names them; the walks themselves stop at any mount that
  // appears after this check.
  if (auto inner = mount_at_or_below(path, current_mount_points())) return refused(std::move(*inner));
  return {};
}

}  // namespace tidora
