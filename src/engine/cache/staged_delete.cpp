#include "engine/cache/staged_delete.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "core/text.h"
#include "engine/cache/cache_paths.h"
#include "engine/paths.h"
#include "platform/folder_access.h"
#include "platform/home_trash.h"

namespace tidora {
namespace fs = std::filesystem;
namespace {

// Counts the detached removal threads. Never destroyed, so a thread still running while the
// program ends does not touch a dead object.
struct PendingRemovals {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t count = 0;
};

PendingRemovals& pending() {
  static auto* state = new PendingRemovals;
  return *state;
}

void write_failure_line(const fs::path& path, const UserError& error) {
  const std::string line = clean_failure_line(path, error);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

IoError io_error_of(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

UserError delete_failed(const IoError& error) {
  return user_error_with_reason(codes::kDeleteFailed, "删除失败: " + error.text(), error);
}

void start_background_removal(const fs::path& staging) {
  {
    std::lock_guard lock(pending().mutex);
    ++pending().count;
  }
  auto finish = [] {
    std::lock_guard lock(pending().mutex);
    --pending().count;
    pending().done.notify_all();
  };
  try {
    std::thread([staging, finish] {
      background_remove(staging);
      finish();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: remove it here rather than leave it staged.
    background_remove(staging);
    finish();
  }
}

}  // namespace

FolderGrantActivation stored_folder_grants() {
  return [] {
    using Guards = std::vector<FolderAccessGuard>;
    return std::shared_ptr<void>(new Guards(restore_folder_grants()), [](void* guards) {
      release_folder_grants(std::move(*static_cast<Guards*>(guards)));
      delete static_cast<Guards*>(guards);
    });
  };
}

fs::path staging_path_for(const fs::path& path, std::time_t now, const fs::path& temp_dir) {
  std::tm local {};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return temp_dir / ("tidora-trash-" + std::string(stamp) + "-" + path.filename().string());
}

Status blocking_delete(const fs::path& path, const fs::path& staging, const FolderGrantActivation& grants) {
  const std::shared_ptr<void> active_grants = grants ? grants() : nullptr;

  if (!path_exists(path)) return {};  // already gone

  if (!final_check_allows(path)) {
    auto error = user_error_with_path(codes::kPreDeleteRecheckFailed,
                                      "执行前二次校验失败，拒绝删除: " + path.string(), path);
    write_failure_line(path, error);
    return std::unexpected(std::move(error));
  }

  if (auto removed = move_aside_or_remove(path, staging); !removed) {
    auto error = delete_failed(removed.error());
    write_failure_line(path, error);
    return std::unexpected(std::move(error));
  }
  return {};
}

Status empty_trash(const fs::path& trash, const fs::path& temp_dir, std::time_t now,
                   const FolderGrantActivation& grants) {
  const std::shared_ptr<void> active_grants = grants ? grants() : nullptr;

  // The items and records folders must still be the Trash's own: a link put in the place of
  // either leads elsewhere.
  const fs::path files = trash_items_dir(trash.string());
  for (const fs::path& folder : {files, trash / "info"}) {
    if (!path_exists(folder, Links::NoFollow)) continue;
    if (path_is_symlink(folder).value_or(true) || !final_check_allows(folder)) {
      auto error = user_error_with_path(codes::kPreDeleteRecheckFailed,
                                        "执行前二次校验失败，拒绝删除: " + folder.string(), folder);
      write_failure_line(folder, error);
      return std::unexpected(std::move(error));
    }
  }
  auto slots = trash_slots(trash.string());
  if (!slots) {
    auto error = delete_failed(slots.error());
    write_failure_line(files, error);
    return std::unexpected(std::move(error));
  }

  std::optional<UserError> first_failure;
  const auto failed = [&](const fs::path& path, const IoError& io) {
    auto error = delete_failed(io);
    write_failure_line(path, error);
    if (!first_failure) first_failure = std::move(error);
  };
  for (const auto& slot : *slots) {
    // An item goes as it is (a link as a link), then the record that names it; an item that
    // stays keeps its record.
    const fs::path item = slot.item;
    const fs::path staging = temp_dir.empty() ? fs::path() : staging_path_for(item, now, temp_dir);
    if (auto removed = move_aside_or_remove(item, staging); !removed) {
      failed(item, removed.error());
      continue;
    }
    if (::unlink(slot.record.c_str()) != 0 && errno != ENOENT) failed(slot.record, IoError::from_errno(errno));
  }
  // The cached sizes would name items that are gone.
  if (auto forgot = forget_trash_sizes(trash.string()); !forgot) failed(trash / "directorysizes", forgot.error());
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

IoResult<void> move_aside_or_remove(const fs::path& path, const fs::path& staging) {
  // Never replace an existing name: the staging folder must not swallow someone else's entry.
  if (!staging.empty() && ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, staging.c_str(), RENAME_NOREPLACE) == 0) {
    start_background_removal(staging);
    return {};
  }
  return remove_in_place(path);
}

void background_remove(const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);  // a staged file as well as a folder tree; links not followed
}

IoResult<void> remove_in_place(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
  }
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const bool is_dir = it->symlink_status(ec).type() == fs::file_type::directory;
    if (ec) return std::unexpected(io_error_of(ec));
    if (is_dir) {
      fs::remove_all(it->path(), ec);
    } else {
      fs::remove(it->path(), ec);
    }
    if (ec) return std::unexpected(io_error_of(ec));
  }
  if (ec) return std::unexpected(io_error_of(ec));
  if (::rmdir(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::size_t pending_background_removals() {
  std::lock_guard lock(pending().mutex);
  return pending().count;
}

bool wait_for_background_removals(std::chrono::milliseconds timeout) {
  std::unique_lock lock(pending().mutex);
  return pending().done.wait_for(lock, timeout, [] { return pending().count == 0; });
}

std::string clean_failure_line(const fs::path& path, const UserError& error) {
  // Folder names and the system's texts reach the terminal: escaped so they cannot drive it.
  return "[tidora] 清理失败 path=" + escape_control_chars(path.string()) + " code=ErrorCode(" +
         debug_quote(error.code.text()) + ") message=" + escape_control_chars(error.message) + "\n";
}

}  // namespace tidora
