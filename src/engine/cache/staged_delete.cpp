#include "engine/cache/staged_delete.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/home.h"
#include "core/text.h"
#include "engine/cache/cache_paths.h"
#include "engine/paths.h"
#include "platform/folder_access.h"
#include "platform/home_trash.h"
#include "platform/mounts.h"
#include "platform/process_ids.h"
#include "platform/temp_dir.h"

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

UserError delete_failed(const IoError& error) {
  return user_error_with_reason(codes::kDeleteFailed, "删除失败: " + error.text(), error);
}

// A pin that no longer holds is refused as such; any other error is a failed removal.
UserError removal_failed(const IoError& error, const std::string& path) {
  return is_pin_refusal(error) ? pin_refusal_error(error, path) : delete_failed(error);
}

// A removal that failed after its tree was staged: the message says where the remains are.
UserError staged_removal_failed(const IoError& error, const fs::path& staging) {
  const std::string reason = error.text();
  return UserError{codes::kDeleteRemainsLeft, "删除失败: " + reason + "（未删除的内容留在 " + staging.string() + "）",
                   {{"reason", reason}, {"path", staging.string()}}};
}

constexpr std::string_view kStagingPrefix = "tidora-trash-";

// Staging trees this process is removing right now; the sweep leaves them alone.
std::set<std::string>& removing_now() {
  static auto* names = new std::set<std::string>;
  return *names;
}

void start_background_removal(const fs::path& staging, StagedRemovals* removals) {
  auto promise = std::make_shared<std::promise<Status>>();
  if (removals != nullptr) removals->add(promise->get_future().share());
  {
    std::lock_guard lock(pending().mutex);
    ++pending().count;
    removing_now().insert(staging.string());
  }
  // Counted as done before its waiter hears of it, so a caller that waited sees nothing pending.
  auto finish = [staging, promise](Status outcome) {
    {
      std::lock_guard lock(pending().mutex);
      removing_now().erase(staging.string());
      --pending().count;
      pending().done.notify_all();
    }
    promise->set_value(std::move(outcome));
  };
  try {
    std::thread([staging, finish] { finish(background_remove(staging)); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: remove it here rather than leave it staged.
    finish(background_remove(staging));
  }
}

IoResult<void> refuse_mount_in(const PinnedFs& files, const PinnedPath& pin) {
  const PinnedParent parent = TRY(files.open_parent(pin));
  return refuse_held_mount(parent.folder.get(), parent.name);
}

IoResult<void> remove_staged(const fs::path& staging) {
  const auto parent = staging.parent_path();
  auto folder = open_folder_no_follow(parent.string());
  if (!folder) return std::unexpected(folder.error());
  return system_pinned_fs().remove_at(folder->get(), staging.filename().string());
}

// Moves the entry `name` of the open folder `dir` (which must be the object `identity`; `path` is
// where it is) aside into the temporary folder and starts its removal there, or, when that rename
// fails for another reason than the object, removes it in place; links go as links.
IoResult<void> move_aside_or_remove(const PinnedFs& files, int dir, const std::string& name,
                                    const FileIdentity& identity, const std::string& path, const DeletionEnv& env) {
  if (!env.temp_dir.empty()) {
    const fs::path staging = staging_path_for(path, env.now, env.temp_dir);
    if (auto temp = open_folder_no_follow(env.temp_dir.string())) {
      auto moved = files.move_entry(dir, name, identity, temp->get(), staging.filename().string());
      if (moved) {
        start_background_removal(staging, env.removals);
        return {};
      }
      if (is_pin_refusal(moved.error()) || moved.error().os_error == ENOENT) return moved;
    }
  }
  return files.remove_entry(dir, name, identity);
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

StagingOwner this_staging_owner() {
  return {static_cast<std::uint32_t>(::getpid()), own_start_ticks()};
}

fs::path staging_path_for(const fs::path& path, std::time_t now, const fs::path& temp_dir, const StagingOwner& owner) {
  std::tm local {};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return temp_dir / (std::string(kStagingPrefix) + std::to_string(owner.pid) + "-" + std::to_string(owner.start_ticks) +
                     "-" + stamp + "-" + path.filename().string());
}

std::optional<StagingOwner> staging_owner_of(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return std::nullopt;
  name.remove_prefix(kStagingPrefix.size());
  // Digits up to the next "-", which must follow them.
  const auto number = [&name](std::size_t most) -> std::optional<std::string_view> {
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > most) return std::nullopt;
    const std::string_view digits = name.substr(0, dash);
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    name.remove_prefix(dash + 1);
    return digits;
  };
  const auto pid = number(10);
  const auto ticks = pid ? number(19) : std::nullopt;
  // The time stamp follows: an earlier version's name (time stamp, then the item's name) never
  // reads as an owner.
  const auto date = ticks ? number(8) : std::nullopt;
  const auto time = date ? number(6) : std::nullopt;
  if (!time || date->size() != 8 || time->size() != 6) return std::nullopt;
  StagingOwner owner;
  std::from_chars(pid->data(), pid->data() + pid->size(), owner.pid);
  std::from_chars(ticks->data(), ticks->data() + ticks->size(), owner.start_ticks);
  if (owner.pid == 0) return std::nullopt;
  return owner;
}

void StagedRemovals::add(std::shared_future<Status> done) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(done));
}

std::vector<UserError> StagedRemovals::wait() {
  std::vector<std::shared_future<Status>> pending;
  {
    std::lock_guard lock(mutex_);
    pending.swap(pending_);
  }
  std::vector<UserError> failures;
  for (auto& done : pending) {
    if (const Status& outcome = done.get(); !outcome) failures.push_back(outcome.error());
  }
  return failures;
}

Status blocking_delete(const PinnedPath& pin, const DeletionEnv& env) {
  const std::shared_ptr<void> active_grants = env.grants ? env.grants() : nullptr;
  const PinnedFs& files = env.files != nullptr ? *env.files : system_pinned_fs();
  const std::string path = pin.full();
  const auto refused = [&](UserError error) -> Status {
    write_failure_line(path, error);
    return std::unexpected(std::move(error));
  };

  auto parent = files.open_parent(pin);
  if (!parent) {
    if (parent.error().os_error == ENOENT) return {};  // already gone
    return refused(removal_failed(parent.error(), path));
  }
  if (!final_check_allows(path)) {
    return refused(user_error_with_path(codes::kPreDeleteRecheckFailed, "执行前二次校验失败，拒绝删除: " + path, path));
  }
  if (auto removed = move_aside_or_remove(files, parent->folder.get(), parent->name, pin.identity, path, env);
      !removed) {
    if (removed.error().os_error == ENOENT) return {};
    return refused(removal_failed(removed.error(), path));
  }
  return {};
}

Status empty_trash(const PinnedPath& pin, const DeletionEnv& env) {
  const std::shared_ptr<void> active_grants = env.grants ? env.grants() : nullptr;
  const PinnedFs& files = env.files != nullptr ? *env.files : system_pinned_fs();
  const fs::path trash = pin.full();
  const fs::path items = trash_items_dir(trash.string());

  std::optional<UserError> first_failure;
  const auto failed = [&](const fs::path& path, UserError error) {
    write_failure_line(path, error);
    if (!first_failure) first_failure = std::move(error);
  };
  // The items and records folders are reached below the pinned Trash, never through a link.
  auto trash_folder = files.open_folder(pin);
  if (!trash_folder) {
    if (trash_folder.error().os_error == ENOENT) return {};
    failed(trash, removal_failed(trash_folder.error(), trash.string()));
    return std::unexpected(std::move(*first_failure));
  }
  // A mount anywhere in the Trash (a trashed folder that held one, or one made there since)
  // stops the whole emptying before any item goes.
  if (auto held = refuse_mount_in(files, pin); !held) {
    failed(trash, removal_failed(held.error(), trash.string()));
    return std::unexpected(std::move(*first_failure));
  }
  const auto open_below = [&](const char* name) -> std::optional<OwnedFd> {
    auto folder = files.open_beneath(trash_folder->get(), name);
    if (!folder) {
      if (folder.error().os_error == ENOENT) return std::nullopt;
      failed(trash / name, is_pin_refusal(folder.error()) || folder.error().os_error == ENOTDIR
                               ? pin_refusal_error(IoError::from_errno(ELOOP), (trash / name).string())
                               : delete_failed(folder.error()));
      return std::nullopt;
    }
    return std::move(*folder);
  };
  // From here on everything is listed and acted on through these descriptors: a folder on the
  // way swapped for a link now leads nowhere.
  auto items_folder = open_below("files");
  auto records = open_below("info");
  if (env.trash_opened) env.trash_opened();
  if (first_failure) return std::unexpected(std::move(*first_failure));
  if (!items_folder) return {};  // nothing was ever trashed

  auto names = entry_names(items_folder->get());
  if (!names) {
    failed(items, delete_failed(names.error()));
    return std::unexpected(std::move(*first_failure));
  }
  for (const auto& name : *names) {
    // What a move could not put back where it was found stays until the user decides.
    if (name.starts_with(kReturnedPrefix)) continue;
    const std::string item_path = (items / name).string();
    const std::string record = name + ".trashinfo";
    const std::string record_path = (trash / "info" / record).string();
    // An item goes as it is (a link as a link), then the record that names it; an item that
    // stays keeps its record.
    auto identity = entry_identity(items_folder->get(), name);
    if (!identity) {
      if (identity.error().os_error != ENOENT) failed(item_path, delete_failed(identity.error()));
      continue;
    }
    if (auto removed = move_aside_or_remove(files, items_folder->get(), name, *identity, item_path, env);
        !removed && removed.error().os_error != ENOENT) {
      failed(item_path, removal_failed(removed.error(), item_path));
      continue;
    }
    if (records && ::unlinkat(records->get(), record.c_str(), 0) != 0 && errno != ENOENT) {
      failed(record_path, delete_failed(IoError::from_errno(errno)));
    }
  }
  // The cached sizes would name items that are gone.
  const int sizes = ::openat(trash_folder->get(), "directorysizes", O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (sizes >= 0) {
    ::close(sizes);
  } else if (errno != ENOENT) {
    failed(trash / "directorysizes", delete_failed(IoError::from_errno(errno)));
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

Status background_remove(const fs::path& staging) {
  auto removed = remove_staged(staging);
  if (removed || removed.error().os_error == ENOENT) return {};
  auto error = staged_removal_failed(removed.error(), staging);
  write_failure_line(staging, error);
  return std::unexpected(std::move(error));
}

std::size_t sweep_stale_staging(const fs::path& temp_dir) {
  auto folder = open_folder_no_follow(temp_dir.string());
  if (!folder) return 0;
  auto names = entry_names(folder->get());
  if (!names) return 0;
  std::size_t swept = 0;
  for (const auto& name : *names) {
    if (!name.starts_with(kStagingPrefix)) continue;
    struct stat st {};
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) continue;
    const std::string staging = (temp_dir / name).string();
    if (const auto owner = staging_owner_of(name)) {
      if (*owner == this_staging_owner()) {
        std::lock_guard lock(pending().mutex);
        if (removing_now().contains(staging)) continue;
      } else if (process_lives(owner->pid, owner->start_ticks)) {
        continue;
      }
    }
    if (auto removed = system_pinned_fs().remove_at(folder->get(), name); removed) {
      ++swept;
    } else {
      write_failure_line(staging, staged_removal_failed(removed.error(), staging));
    }
  }
  return swept;
}

std::size_t finish_stopped_removals(const fs::path& home) {
  std::vector<fs::path> folders;
  for (const fs::path& root : allowed_clean_roots(home)) {
    // An item that is a root itself was renamed aside beside it.
    for (const fs::path& folder : {root, root.parent_path()}) {
      if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(folder);
    }
  }
  std::size_t finished = 0;
  for (const fs::path& folder : folders) {
    if (auto open = open_folder_no_follow(folder.string())) finished += finish_removal_leftovers(open->get());
  }
  return finished;
}

void finish_earlier_removals() {
  if (auto temp = user_temp_dir()) sweep_stale_staging(*temp);
  finish_stopped_removals(home_dir_or_root());
}

void sweep_stale_staging_in_background() {
  try {
    std::thread(finish_earlier_removals).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the next cleaning run sweeps them.
  }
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
