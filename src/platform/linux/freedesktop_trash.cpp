#include "platform/linux/freedesktop_trash.h"

#include <dirent.h>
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

IoResult<void> rename_without_replacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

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

IoResult<std::string> move_into_trash(const std::string& path, const std::string& trash, std::time_t now) {
  if (!exists_no_follow(path)) return std::unexpected(IoError::from_errno(ENOENT));
  for (std::uint32_t attempt = 1; attempt <= kMaxNameTries; ++attempt) {
    auto slot = claim_trash_slot(trash, path, now);
    if (!slot) return std::unexpected(slot.error());
    auto moved = rename_without_replacing(path, slot->item);
    if (moved) return slot->item;
    release_trash_slot(*slot);
    // An item that took the name meanwhile: the next claim passes it over.
    if (moved.error().os_error != EEXIST) return std::unexpected(moved.error());
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

IoResult<std::vector<TrashSlot>> trash_slots(const std::string& trash) {
  const std::string files = trash_items_dir(trash);
  std::vector<TrashSlot> slots;
  DIR* dir = ::opendir(files.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return slots;
    return std::unexpected(IoError::from_errno(errno));
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    slots.push_back({files + "/" + std::string(name), trash + "/info/" + std::string(name) + ".trashinfo"});
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return std::unexpected(IoError::from_errno(error));
  return slots;
}

IoResult<void> forget_trash_sizes(const std::string& trash) {
  const std::string sizes = trash + "/directorysizes";
  const int fd = ::open(sizes.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno(errno));
  }
  ::close(fd);
  return {};
}

}  // namespace tidora
