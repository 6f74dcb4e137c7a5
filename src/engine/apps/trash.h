// The steps of an uninstall and a graceful quit that touch the system: moving a bundle and its
// leftovers to the Trash, asking an application to quit, reading a bundle's live identity.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "engine/apps/app_types.h"
#include "platform/automation.h"
#include "platform/volume_stats.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kResidueGone{"residue_gone"};
inline constexpr ErrorCode kResiduePathChanged{"residue_path_changed"};
inline constexpr ErrorCode kResidueNotInApp{"residue_not_in_app"};
inline constexpr ErrorCode kResiduePathDuplicated{"residue_path_duplicated"};
}  // namespace codes

struct TrashPathResult {
  std::string path;  // as given
  bool success = false;
  std::optional<UserError> error;  // absent on success
  std::uint64_t size_bytes = 0;    // measured before the move; 0 for a failed path
};

struct UninstallResult {
  std::string app_name;
  std::string bundle_id;
  std::optional<std::uint64_t> reclaimed_bytes;  // free-space gain of the home volume
  std::uint64_t trashed_bytes = 0;
  std::uint64_t moved_count = 0;
  std::uint64_t failed_count = 0;
  std::vector<TrashPathResult> details;
  std::optional<UserError> quit_error;  // filled by the executor
};

// The file manager's move to the Trash as a script; "{}" takes the path escaped as inside an
// AppleScript string.
inline constexpr std::array<std::string_view, 7> trash_script_template = {
    "use framework \"Foundation\"",
    "set fm to current application's NSFileManager's defaultManager()",
    "set theURL to current application's NSURL's fileURLWithPath:\"{}\"",
    "set {result_, theError} to fm's trashItemAtURL:theURL resultingItemURL:(missing value) |error|:(reference)",
    "if result_ as boolean is false then",
    "    error (theError's localizedDescription() as text)",
    "end if"};
// The template's lines joined with line feeds, filled with `path`.
std::string trash_script(std::string_view path);

// The text as an AppleScript string literal: backslashes doubled, double quotes escaped, the
// whole in double quotes.
std::string applescript_quote(std::string_view text);

// One queued move of the administrator step: `from` to a free name inside the Trash.
struct AdminMove {
  std::string from;
  std::string to;
};
// "/bin/mv -n -T <from> <to>" per move, joined with " ; ". Nothing is ever overwritten; what
// actually moved is read from the disk afterwards.
std::string admin_trash_command(const std::vector<AdminMove>& moves);

// The application as planned.
struct TrashTarget {
  std::string bundle_path;
  std::string name;
  std::string bundle_id;
  std::optional<PinnedPath> pin;  // the bundle in its folder as the scan found it
};

// One leftover as planned: its path as shown and the exact object the scan found.
struct TrashSource {
  std::string path;
  std::optional<PinnedPath> pin;
};

struct TrashEnv {
  Automation* automation = nullptr;  // the system's when none
  std::function<std::optional<VolumeStats>()> volume;  // free space of the home volume
};

// Moves the bundle, then the leftovers in order, each on its own and each exactly the pinned
// object: renamed relative to its open folder into the desktop's Trash, or (permission refused)
// by one administrator move for all such paths, which checks the pins first and then works by
// path. A path without a pin, or whose pin no longer holds (a link or a look-alike swapped in),
// is refused. Every path that arrives lies in the user's Trash (user_folders().trash) with its
// record, whichever way it went. Never fails as a whole; per-path failures are in the details.
UninstallResult move_to_trash(const TrashTarget& app, const std::vector<TrashSource>& residues,
                              const TrashEnv& env = {});

// The user's processes of the application at `bundle_path`: those running from inside a
// ".app" bundle, or those of a desktop entry or AppImage as desktop_process_owners tells them
// (its own program, the process its launch started, and their descendants).
std::vector<ProcessInfo> app_processes(const std::string& bundle_path, Automation& automation);

// What goes to the Trash with the desktop entry at `entry_path` as the entries are now (its
// payload, find_desktop_app); none when nothing does or the entry is no longer listed.
std::optional<std::string> desktop_entry_payload(const std::string& entry_path);

// The pids of app_processes now for a desktop entry or an AppImage; none for a ".app" bundle.
std::optional<std::unordered_set<std::int32_t>> desktop_app_members(const std::string& bundle_path);

// Asks the application at `bundle_path` to quit: the main one of its processes (app_processes;
// for a desktop program the root of its group) gets SIGTERM. Then waits up to 10 × 500 ms for all of them to end;
// succeeds also when they do not. Only a refused signal is an error.
Status quit_app_via_applescript(const std::string& bundle_path, Automation& automation = system_automation());

// The bundle's identity as it is on disk now, or none when the path is not a ".app" folder; for
// a desktop entry or an AppImage, what read_desktop_app finds there now.
std::optional<InstalledAppEntry> read_app_identity(const std::string& bundle_path);

// The error of a failed leftover re-check, carrying the path.
UserError residue_error(ErrorCode code, std::string_view reason, std::string_view path);

}  // namespace tidora
