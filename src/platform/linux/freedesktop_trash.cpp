#include "platform/linux/freedesktop_trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/home_trash.h"
#include "platform/mounts.h"
#include "platform/trash_names.h"

namespace tidora {
namespace {

// Enough names for any realistic pile of same-named items; past it the move fails rather than
// loop.
constexpr std::uint32_t kMaxNameTries = 10000;

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Each missing folder of the chain is created private to the user.
IoResult<void> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  return {};
}

IoResult<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string trash_percent_encode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string trashinfo_text(std::string_view absolute_path, std::time_t deleted_at) {
  std::tm local {};
  ::localtime_r(&deleted_at, &local);
  char date[32] = {};
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", trash_percent_encode(absolute_path), date);
}

std::string trash_items_dir(const std::string& trash) { return trash + "/files"; }

IoResult<TrashSlot> claim_trash_slot(const std::string& trash, const std::string& path, std::time_t now) {
  const std::filesystem::path files = trash_items_dir(trash);
  const std::filesystem::path info = trash + "/info";
  if (auto made = make_private_dirs(files); !made) return std::unexpected(made.error());
  if (auto made = make_private_dirs(info); !made) return std::unexpected(made.error());

  const std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
  const std::string base = trash_item_name(path);
  const std::string record = trashinfo_text(absolute, now);
  for (std::uint32_t n = 1; n <= kMaxNameTries; ++n) {
    const std::string name = trash_name_candidate(base, n);
    TrashSlot slot{(files / name).string(), (info / (name + ".trashinfo")).string()};
    if (exists_no_follow(slot.item)) continue;  // an item whose record was lost keeps its name
    // The record claims the name: whoever creates it first owns the name.
    const int fd = ::open(slot.record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    auto written = write_all(fd, record);
    ::close(fd);
    if (!written) {
      ::unlink(slot.record.c_str());
      return std::unexpected(written.error());
    }
    return slot;
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

void release_trash_slot(const TrashSlot& slot) { ::unlink(slot.record.c_str()); }

namespace {

// The Trash itself, opened without following a link below the home folder (or at the Trash when
// it lies outside the home folder).
IoResult<OwnedFd> open_trash(const PinnedFs& files, const std::string& trash, const std::string& home) {
  std::string base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (trash.starts_with(base + "/")) {
    OwnedFd top(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) return std::unexpected(IoError::from_errno(errno));
    return files.open_beneath(top.get(), trash.substr(base.size() + 1));
  }
  return open_folder_no_follow(trash);
}

}  // namespace

IoResult<std::string> move_pinned_into_trash(const PinnedFs& files, const PinnedPath& item, const std::string& trash,
                                             const std::string& home, std::time_t now) {
  // The object must still be the pinned one before any name is claimed for it; it is moved from
  // the folder opened here.
  const PinnedParent parent = TRY(files.open_parent(item));
  // Refused before a name is claimed: a mount below it would go along and be emptied with the Trash.
  TRY_VOID(refuse_held_mount(parent.folder.get(), parent.name));
  // Its folders are made when missing and reached beneath the Trash opened once.
  TRY_VOID(make_private_dirs(std::filesystem::path(trash) / "files"));
  const OwnedFd trash_folder = TRY(open_trash(files, trash, home));
  OwnedFd items = TRY(files.open_beneath(trash_folder.get(), "files"));
  TRY_VOID(make_private_dirs(std::filesystem::path(trash) / "info"));
  OwnedFd records = TRY(files.open_beneath(trash_folder.get(), "info"));
  const std::string path = item.full();
  const std::string base = trash_item_name(path);
  const std::string record = trashinfo_text(path, now);
  for (std::uint32_t n = 1; n <= kMaxNameTries; ++n) {
    const std::string name = trash_name_candidate(base, n);
    struct stat st {};
    if (::fstatat(items.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    const std::string record_name = name + ".trashinfo";
    const int fd = ::openat(records.get(), record_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    auto written = write_all(fd, record);
    ::close(fd);
    if (written) {
      auto moved = files.move_entry(parent.folder.get(), parent.name, item.identity, items.get(), name);
      if (moved) return trash_items_dir(trash) + "/" + name;
      written = std::unexpected(moved.error());
    }
    ::unlinkat(records.get(), record_name.c_str(), 0);
    // An item that took the name meanwhile: the next name.
    if (written.error().os_error != EEXIST) return std::unexpected(written.error());
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

}  // namespace tidora
