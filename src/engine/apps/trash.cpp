/*
 * Moves an application and its leftovers to the user's Trash, and asks a running application to
 * quit before that. move_to_trash tries each pinned path on its own through the automation layer.
 * Paths refused for permission are queued for admin_move. admin_move claims a Trash name per path,
 * runs one administrator shell command built by admin_trash_command, then checks the disk to
 * decide what moved. The quit and identity helpers branch on is_app_bundle_path: ".app" bundles go
 * through bundle lookups, other paths through desktop-entry lookups.
 */
#include "engine/apps/trash.h"

#include <cerrno>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "core/home.h"
#include "core/unicode.h"
#include "engine/apps/desktop_apps.h"
#include "engine/apps/installed_apps.h"
#include "engine/apps/residue_scan.h"
#include "engine/apps/running_apps.h"
#include "engine/bundle_info.h"
#include "engine/cache/cache_paths.h"
#include "engine/paths.h"
#include "engine/shell_quote.h"
#include "engine/volume_reclaim.h"
#include "platform/admin_runner.h"
#include "platform/home_trash.h"
#include "platform/mounts.h"
#include "platform/user_folders.h"

namespace tidora {
namespace {

// Together with kQuitPollInterval this bounds the wait for an application to end: 10 polls of 500
// ms, about 5 s.
constexpr int kQuitPolls = 10;
constexpr std::chrono::milliseconds kQuitPollInterval{500};

std::string applescript_escape(std::string_view text) {
  std::string doubled;
  for (char c : text) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string out;
  for (char c : doubled) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

UserError trash_failed(std::string message) { return user_error_new(codes::kMoveToTrashFailed, message); }

// The bare reason travels as the "reason" parameter beside the prefixed message.
UserError trash_failed_with_reason(std::string_view prefix, const std::string& reason) {
  return user_error_with_param(codes::kMoveToTrashFailed, std::string(prefix) + reason, "reason", reason);
}

// The user's Trash, or none without a home folder.
std::optional<std::string> user_trash() {
  const auto home = user_home_dir();
  if (!home) return std::nullopt;
  return user_folders(*home).trash;
}

// One path that the direct move refused for permission; its size is kept from before that attempt.
struct Queued {
  std::string path;  // as given
  PinnedPath pin;
  std::uint64_t size = 0;
};

// The refusal of a path whose pin is missing or no longer holds.
UserError pin_failure(const IoError& error, const std::string& path) {
  if (error.os_error == ENOENT) return trash_failed("文件不存在");
  if (is_pin_refusal(error)) return pin_refusal_error(error, path);
  if (error.os_error == ENOTDIR && !user_home_dir()) return trash_failed_with_reason("移动失败: ", "无法获取用户主目录");
  return trash_failed_with_reason("移动失败: ", error.text());
}

// A run counts as cancelled when its standard error holds any of the three markers.
bool is_cancellation(std::string_view message) {
  return message.find("-128") != std::string_view::npos || message.find("User canceled") != std::string_view::npos ||
         message.find("用户已取消") != std::string_view::npos;
}

// One administrator run for every queued path, each into a name claimed (with its record) in the
// Trash beforehand. Whatever the run's exit status says, a path counts as moved only when it
// left its place and its Trash name exists; a name whose item did not arrive is given back.
std::vector<TrashPathResult> admin_move(const std::vector<Queued>& queue, Automation& automation) {
  std::vector<TrashPathResult> out;
  const auto trash = user_trash();
  if (!trash) {
    for (const auto& q : queue) out.push_back({q.path, false, trash_failed("无法获取用户主目录"), 0});
    return out;
  }

  // slots and claim_errors stay index-aligned with queue: each entry has either a claimed slot or
  // an error. moves holds only the claimed entries.
  std::vector<std::optional<TrashSlot>> slots;
  std::vector<std::optional<UserError>> claim_errors;
  std::vector<AdminMove> moves;
  for (const auto& q : queue) {
    // The child works by path: the pin is checked right before it starts, and so is every mount
    // at or below it, which `mv` would carry along.
    auto opened = system_pinned_fs().open_parent(q.pin);
    // If the parent cannot be opened, held stays a default success, and the error reported comes
    // from the step that failed.
    if (auto held = opened ? refuse_held_mount(opened->folder.get(), opened->name) : IoResult<void>{}; !opened || !held) {
      slots.emplace_back();
      claim_errors.emplace_back(pin_failure(opened ? held.error() : opened.error(), q.path));
      continue;
    }
    // The name is claimed before the run, so each `mv -n` has a fixed target that can be given
    // back if nothing arrives.
    auto slot = claim_trash_slot(*trash, q.pin.full(), std::time(nullptr));
    if (slot) {
      moves.push_back({q.pin.full(), slot->item});
      slots.emplace_back(std::move(*slot));
      claim_errors.emplace_back();
    } else {
      slots.emplace_back();
      claim_errors.emplace_back(trash_failed_with_reason("授权移动失败: ", slot.error().text()));
    }
  }
  // Used when the run as a whole is void. Every claimed name is released, and a path with its own
  // claim error keeps that error instead of the shared one.
  const auto give_back_all = [&](const UserError& error) {
    for (std::size_t i = 0; i < queue.size(); ++i) {
      if (slots[i]) release_trash_slot(*slots[i]);
      out.push_back({queue[i].path, false, claim_errors[i].value_or(error), 0});
    }
    return out;
  };

  std::optional<IoResult<ChildOutput>> run;
  // With nothing claimed no administrator prompt appears; every path then reports its claim error
  // below.
  if (!moves.empty()) run = automation.run_as_administrator(admin_trash_command(moves));
  if (run && !*run) {
    return give_back_all(trash_failed_with_reason(
        "授权移动失败: ", fmt::format("启动 {} 失败: {}", kAdminPromptName, run->error().text())));
  }
  const std::string err = run ? std::string(trim_unicode(utf8_lossy((*run)->err))) : std::string();
  // A failed run counts as cancelled only when standard error says so; any other failure falls
  // through to the per-path disk check.
  if (run && !(*run)->success() && is_cancellation(err)) {
    return give_back_all(user_error_new(codes::kAuthorizationCancelled, "用户取消授权"));
  }
  // A move that left nothing on standard error still needs a reason to show.
  const std::string reason = err.empty() ? std::string("文件未被移动") : err;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (!slots[i]) {
      out.push_back({queue[i].path, false, claim_errors[i], 0});
      continue;
    }
    // The exit status is not trusted. Commands joined with " ; " report only the last one's
    // status, so each path is judged on the disk.
    const bool moved =
        !path_exists(queue[i].pin.full(), Links::NoFollow) && path_exists(slots[i]->item, Links::NoFollow);
    if (moved) {
      out.push_back({queue[i].path, true, std::nullopt, queue[i].size});
    } else {
      release_trash_slot(*slots[i]);
      out.push_back({queue[i].path, false, trash_failed_with_reason("授权移动失败: ", reason), 0});
    }
  }
  return out;
}

}  // namespace

std::string trash_script(std::string_view path) {
  std::string script;
  for (std::size_t i = 0; i < trash_script_template.size(); ++i) {
    if (i > 0) script += '\n';
    std::string line(trash_script_template[i]);
    // Only the third template line carries the placeholder, and only its first "{}" is replaced.
    if (const auto at = line.find("{}"); at != std::string::npos && i == 2) line.replace(at, 2, applescript_escape(path));
    script += line;
  }
  return script;
}

std::string applescript_quote(std::string_view text) { return "\"" + applescript_escape(text) + "\""; }

std::string admin_trash_command(const std::vector<AdminMove>& moves) {
  std::string command;
  for (const auto& move : moves) {
    // " ; " lets every move run even when an earlier one fails.
    if (!command.empty()) command += " ; ";
    command += fmt::format("/bin/mv -n -T {} {}", shell_single_quote(move.from), shell_single_quote(move.to));
  }
  return command;
}

UninstallResult move_to_trash(const TrashTarget& app, const std::vector<TrashSource>& residues,
                              const TrashEnv& env) {
  // Both defaults apply only when the environment leaves them empty, so tests can pass their own
  // automation and volume reader.
  Automation& automation = env.automation != nullptr ? *env.automation : system_automation();
  const auto read_volume = env.volume ? env.volume : std::function<std::optional<VolumeStats>()>(volume_stats);

  std::vector<TrashSource> sources;
  sources.reserve(residues.size() + 1);
  // The bundle goes first, then the leftovers in their given order.
  sources.push_back({app.bundle_path, app.pin});
  sources.insert(sources.end(), residues.begin(), residues.end());

  // Free space is read before and after all moves; the difference comes from measured_reclaim.
  const auto before = read_volume();
  UninstallResult result{app.name, app.bundle_id, std::nullopt, 0, 0, 0, {}, std::nullopt};
  std::vector<Queued> queue;
  for (const auto& source : sources) {
    const std::string& path = source.path;
    if (!source.pin) {
      // Never looked up again by its text: that may name another object.
      const auto missing = path_exists(path, Links::NoFollow) ? IoError::from_errno(ESTALE) : IoError::from_errno(ENOENT);
      result.details.push_back({path, false, pin_failure(missing, path), 0});
      continue;
    }
    const std::string exact = source.pin->full();
    if (!path_exists(exact, Links::NoFollow)) {
      result.details.push_back({path, false, trash_failed("文件不存在"), 0});
      continue;
    }
    // Sized before the move, since afterwards the path no longer exists.
    const std::uint64_t size = residue_path_size(exact);
    auto moved = automation.trash_item(*source.pin);
    if (moved) {
      result.details.push_back({path, true, std::nullopt, size});
    } else if (const int err = moved.error().os_error; err == EACCES || err == EPERM) {
      queue.push_back({path, *source.pin, size});
    } else {
      result.details.push_back({path, false, pin_failure(moved.error(), path), 0});
    }
  }
  if (!queue.empty()) {
    // Administrator results are appended after all direct results, so details follow source order
    // only when nothing was queued.
    for (auto& detail : admin_move(queue, automation)) result.details.push_back(std::move(detail));
  }
  result.reclaimed_bytes = measured_reclaim(before, read_volume());

  // Counts and trashed bytes are tallied from the final details, covering both routes.
  for (const auto& detail : result.details) {
    if (detail.success) {
      result.trashed_bytes += detail.size_bytes;
      ++result.moved_count;
    } else {
      ++result.failed_count;
    }
  }
  return result;
}

namespace {

// How a desktop program's processes are told: worked out once per quit, not once per poll; none
// for a bundle, or for an entry that cannot be found.
std::optional<AppProcessMatch> desktop_match_of(const std::string& bundle_path) {
  if (is_app_bundle_path(bundle_path)) return std::nullopt;
  const auto app = find_desktop_app(bundle_path, system_desktop_app_places());
  return app ? std::optional<AppProcessMatch>(app->process_match()) : std::nullopt;
}

std::vector<ProcessInfo> processes_of(const std::string& bundle_path, const std::optional<AppProcessMatch>& match,
                                      Automation& automation) {
  // Bundles need no match: their processes come straight from the bundle lookup.
  if (is_app_bundle_path(bundle_path)) return automation.bundle_processes(bundle_path);
  if (!match) return {};
  auto processes = automation.user_processes();
  ProcessGroup all;
  // `all` points into `processes`, which must not change until the owners are computed; the moves
  // below come after that.
  for (const auto& process : processes) all.push_back(&process);
  // The environment is read only where the executable does not tell.
  const auto owners = desktop_process_owners(
      std::span(&*match, 1), all,
      [&](std::size_t i) { return all[i]->exe && enclosing_app_bundle(*all[i]->exe).has_value(); },
      [&](std::size_t i) { return match->entry.empty() ? std::nullopt : launched_desktop_entry(all[i]->pid); });
  std::vector<ProcessInfo> out;
  // owners is indexed like processes; only the flagged processes are kept.
  for (std::size_t i = 0; i < processes.size(); ++i) {
    if (owners[i]) out.push_back(std::move(processes[i]));
  }
  return out;
}

}  // namespace

std::vector<ProcessInfo> app_processes(const std::string& bundle_path, Automation& automation) {
  return processes_of(bundle_path, desktop_match_of(bundle_path), automation);
}

std::optional<std::string> desktop_entry_payload(const std::string& entry_path) {
  const auto app = find_desktop_app(entry_path, system_desktop_app_places());
  return app ? app->payload : std::nullopt;
}

std::optional<std::unordered_set<std::int32_t>> desktop_app_members(const std::string& bundle_path) {
  if (is_app_bundle_path(bundle_path)) return std::nullopt;
  std::unordered_set<std::int32_t> pids;
  // Always queries the system automation, not an injected one.
  for (const auto& process : app_processes(bundle_path, system_automation())) {
    pids.insert(static_cast<std::int32_t>(process.pid));
  }
  return pids;
}

Status quit_app_via_applescript(const std::string& bundle_path, Automation& automation) {
  // The match is worked out once and reused by every poll below.
  const auto match = desktop_match_of(bundle_path);
  const auto processes = processes_of(bundle_path, match, automation);
  ProcessGroup group;
  for (const auto& process : processes) group.push_back(&process);
  // A desktop program's group is signalled at its root. With no such process nothing is sent, but
  // the polling still runs.
  const ProcessInfo* main = is_app_bundle_path(bundle_path) ? main_process_of(group) : root_process_of(group);
  if (main != nullptr) {
    if (auto sent = automation.request_quit(*main); !sent) {
      const std::string reason = sent.error().text();
      return std::unexpected(user_error_with_param(codes::kMoveToTrashFailed, reason, "reason", reason));
    }
  }
  // Each poll pauses first, then checks; an empty process list ends the wait with success.
  for (int poll = 0; poll < kQuitPolls; ++poll) {
    automation.pause(kQuitPollInterval);
    if (processes_of(bundle_path, match, automation).empty()) return {};
  }
  // An application that does not end is left alone; the caller carries on.
  return {};
}

std::optional<InstalledAppEntry> read_app_identity(const std::string& bundle_path) {
  if (!is_app_bundle_path(bundle_path)) {
    const auto app = read_desktop_app(bundle_path, system_desktop_app_places());
    if (!app) return std::nullopt;
    InstalledAppEntry entry;
    entry.bundle_path = bundle_path;
    entry.name = app->name;
    entry.bundle_id = app->id;
    entry.is_system = app->is_system;
    entry.source = app->source;
    return entry;
  }
  if (!path_is_dir(bundle_path).value_or(false)) return std::nullopt;
  std::string_view trimmed = bundle_path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::filesystem::path path{std::string(trimmed)};
  if (path.extension() != ".app") return std::nullopt;

  const BundleInfo info = read_bundle_info(bundle_path + "/Contents/Info.plist");
  InstalledAppEntry entry;
  entry.bundle_path = bundle_path;
  const std::string stem = utf8_lossy(path.stem().string());
  // The name falls back from the plist name to the folder stem, then to a fixed placeholder.
  entry.name = info.name ? *info.name : (stem.empty() ? std::string("未知应用") : stem);
  entry.bundle_id = info.bundle_id.value_or("");
  entry.bundle_size_bytes = 0;
  // Without a bundle id the id is empty, and the system check runs on that empty string.
  entry.is_system = is_system_app_bundle_id(entry.bundle_id);
  return entry;
}

UserError residue_error(ErrorCode code, std::string_view reason, std::string_view path) {
  // A duplicated path gets its own message without the reason; any other code names the path and
  // reason and asks for a rescan.
  std::string message = code == codes::kResiduePathDuplicated ? fmt::format("残留路径重复：{}", path)
                                                              : fmt::format("残留 {} {}，请重新扫描", path, reason);
  return user_error_with_param(code, std::move(message), "path", path);
}

}  // namespace tidora
