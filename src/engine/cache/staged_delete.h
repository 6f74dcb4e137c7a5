// Deleting a cache folder or file without administrator rights: move it aside at once, then
// remove it in the background.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kPreDeleteRecheckFailed{"pre_delete_recheck_failed"};
inline constexpr ErrorCode kDeleteFailed{"delete_failed"};
}  // namespace codes

// "tidora-trash-<local time %Y%m%d-%H%M%S>-<last component of path>" inside `temp_dir`.
std::filesystem::path staging_path_for(const std::filesystem::path& path, std::time_t now,
                                       const std::filesystem::path& temp_dir);

// Turns the stored folder grants on for one deletion; dropping the returned handle turns them
// off again.
using FolderGrantActivation = std::function<std::shared_ptr<void>()>;
// The activation over the stored grant file.
FolderGrantActivation stored_folder_grants();

// Runs on a blocking thread, with the folder grants active throughout:
// already gone → success; the final check (final_check_allows) refused →
// "pre_delete_recheck_failed"; otherwise renamed
// (never over an existing name) to `staging` and removed there by a detached thread, or, when
// the rename fails, removed in place ("delete_failed" on the first error). Every failure writes
// the "[tidora] 清理失败 …" line to standard error. An empty `staging` skips the rename.
Status blocking_delete(const std::filesystem::path& path, const std::filesystem::path& staging,
                       const FolderGrantActivation& grants = stored_folder_grants());

// Empties the user's Trash at `trash` (canonical), on a blocking thread with the folder grants
// active: each item is moved aside into `temp_dir` (or removed in place, as blocking_delete
// does; a link goes as a link) and then its record; the cached folder sizes are cleared. The
// Trash's own folders stay, so file managers still read it. Every item is tried; the first
// failure ("delete_failed", or "pre_delete_recheck_failed" when the items or records folder was
// replaced by a link or lies outside the allow-list) is the result, each one written to standard
// error. A record whose item is not there is left alone: a move may have claimed it. An
// empty `temp_dir` removes everything in place.
Status empty_trash(const std::filesystem::path& trash, const std::filesystem::path& temp_dir, std::time_t now,
                   const FolderGrantActivation& grants = stored_folder_grants());

// Moves `path` (itself, links not followed) to `staging`, never over an existing name, and
// removes it there on a detached thread; when that rename fails (or `staging` is empty), removes
// it in place.
IoResult<void> move_aside_or_remove(const std::filesystem::path& path, const std::filesystem::path& staging);

// Removes a staged folder tree or file, ignoring errors. Body of the detached removal thread.
void background_remove(const std::filesystem::path& staging);

// Removes `path` where it is: a folder's entries one by one (folders recursively, links never
// followed), then the folder; a file or link is unlinked.
IoResult<void> remove_in_place(const std::filesystem::path& path);

// Staged removals still running. The command line waits for them before it exits so that
// nothing it reported as deleted is left behind in the temporary folder.
std::size_t pending_background_removals();
// True when none is left, false when `timeout` passed first.
bool wait_for_background_removals(std::chrono::milliseconds timeout);

// "[tidora] 清理失败 path=<path> code=ErrorCode(\"<code>\") message=<message>" and a line feed.
std::string clean_failure_line(const std::filesystem::path& path, const UserError& error);

}  // namespace tidora
