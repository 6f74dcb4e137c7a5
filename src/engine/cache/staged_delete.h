// Deleting a cache folder or file without administrator rights: move it aside at once, then
// remove it in the background.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "engine/cache/cache_paths.h"
#include "platform/pinned_fs.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kDeleteFailed{"delete_failed"};
// A removal that failed after its tree was moved aside: the error names where the remains lie.
inline constexpr ErrorCode kDeleteRemainsLeft{"delete_remains_left"};
}  // namespace codes

// The process that staged a tree: its pid and start (clock ticks after boot). While it lives,
// nobody else's sweep takes the tree.
struct StagingOwner {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  friend bool operator==(const StagingOwner&, const StagingOwner&) = default;
};
// This process.
StagingOwner this_staging_owner();

// "tidora-trash-<pid>-<start ticks>-<local time %Y%m%d-%H%M%S>-<last component of path>" inside
// `temp_dir`, the owner's pid and start first.
std::filesystem::path staging_path_for(const std::filesystem::path& path, std::time_t now,
                                       const std::filesystem::path& temp_dir,
                                       const StagingOwner& owner = this_staging_owner());
// The owner that a staged name carries; none for a name of another shape (one that earlier
// versions gave, without an owner).
std::optional<StagingOwner> staging_owner_of(std::string_view name);

// Turns the stored folder grants on for one deletion; dropping the returned handle turns them
// off again.
using FolderGrantActivation = std::function<std::shared_ptr<void>()>;
// The activation over the stored grant file.
FolderGrantActivation stored_folder_grants();

// The background removals of staged trees that one caller waits for: each one's outcome, in the
// order they started. Shared with the removal threads.
class StagedRemovals {
 public:
  void add(std::shared_future<Status> done);
  // Waits for every removal added so far; the failures, each naming where the remains lie.
  std::vector<UserError> wait();

 private:
  std::mutex mutex_;
  std::vector<std::shared_future<Status>> pending_;
};

// What a deletion needs besides its target: where staged trees go (empty: nothing is staged,
// everything is removed in place), the time for their names, the folder grants, the descriptor
// operations, and who waits for the background removals (none: nobody).
struct DeletionEnv {
  std::filesystem::path temp_dir;
  std::time_t now = 0;
  FolderGrantActivation grants = stored_folder_grants();
  const PinnedFs* files = nullptr;  // the system's when none
  StagedRemovals* removals = nullptr;
  // Called once emptying the Trash has opened its folders, before anything in them is touched.
  std::function<void()> trash_opened;
};

// Runs on a blocking thread, with the folder grants active throughout: already gone → success;
// the pin no longer holds (a link below its root, another object) → its refusal; the final check
// (final_check_allows) refused → "pre_delete_recheck_failed"; otherwise renamed relative to its
// open parent (never over an existing name) into the temporary folder and removed there by a
// detached thread, or, when that rename fails, removed in place through descriptors
// ("delete_failed" on the first error). Every failure writes the "[tidora] 清理失败 …" line to
// standard error.
Status blocking_delete(const PinnedPath& pin, const DeletionEnv& env);

// Empties the user's Trash (pinned at `pin`), on a blocking thread with the folder grants
// active: each item is moved aside into the temporary folder (or removed in place, as
// blocking_delete does; a link goes as a link) and then its record; the cached folder sizes are
// cleared. The Trash's own folders stay, so file managers still read it; they are reached below
// the pinned Trash without following a link. Every item is tried; the first failure
// ("delete_failed", or the pin's refusal) is the result, each one written to standard error. A
// record whose item is not there is left alone: a move may have claimed it. Items are listed
// and acted on through the folders opened below the pin, never by path again; an item named
// "tidora-returned-…" (something a move took by mistake and could not put back) is left alone.
Status empty_trash(const PinnedPath& pin, const DeletionEnv& env);

// Removes a staged folder tree or file, links never followed; a tree that vanishes meanwhile
// counts as removed. A failure names where the remains lie and writes the "[tidora] 清理失败 …"
// line. Body of the detached removal thread.
Status background_remove(const std::filesystem::path& staging);

// Staged trees that an earlier run left behind: entries of `temp_dir` whose names begin
// "tidora-trash-", owned by us, whose staging process is gone (a name without an owner counts as
// gone), or that this process staged and is not removing now. A tree that another running
// program staged stays: it may be removing it, or putting back an object swapped in for the one
// it moved. Removes them; gives how many went.
std::size_t sweep_stale_staging(const std::filesystem::path& temp_dir);

// Entries that in-place removals of earlier runs renamed aside and did not finish (the program
// was stopped): looked for in the folders where cleaning is allowed below `home` and in the
// folders that hold them. Removes them; gives how many went.
std::size_t finish_stopped_removals(const std::filesystem::path& home);

// Both of the above, for the private temporary folder and the user's home: what a cleaning
// command finishes before it starts.
void finish_earlier_removals();
// The same on a thread of its own.
void sweep_stale_staging_in_background();

// Staged removals still running. The command line waits for them before it exits so that
// nothing it reported as deleted is left behind in the temporary folder.
std::size_t pending_background_removals();
// True when none is left, false when `timeout` passed first.
bool wait_for_background_removals(std::chrono::milliseconds timeout);

// "[tidora] 清理失败 path=<path> code=ErrorCode(\"<code>\") message=<message>" and a line feed.
std::string clean_failure_line(const std::filesystem::path& path, const UserError& error);

}  // namespace tidora
