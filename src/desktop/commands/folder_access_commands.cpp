/*
 * Implements the folder-access commands and the full-disk-access probe, along with the JSON shapes
 * the page receives. A fixed table lists the home-relative target folders. grant_folder_access
 * posts the folder picker to the main thread and blocks on a one-shot channel until a path comes
 * back; it then makes a bookmark and replaces any grant under the same key through update_grants.
 * list_folder_access and revoke_folder_access read and change that same grant store. Paths are
 * compared through components, so different spellings of one path match.
 */
#include "desktop/commands/folder_access_commands.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/home.h"
#include "core/json.h"
#include "core/unicode.h"
#include "desktop/one_shot.h"
#include "engine/paths.h"
#include "platform/folder_access.h"
#include "platform/user_folders.h"

namespace tidora {
namespace fs = std::filesystem;
namespace {

// A path's components: "/" first for an absolute path, then the names between slashes, with
// empty and "." components dropped (so "/a//b/./" has the components of "/a/b").
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  std::size_t pos = 0;
  // Using <= lets the text after the last slash be taken. For "/a//b/./" the parts are "", "a",
  // "", "b", ".", "", and only a and b are kept after the leading "/". An empty path yields no
  // components.
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") out.push_back(part);
    pos = end + 1;
  }
  return out;
}

// The last component when it is a name (not "/" or ".."), or none.
std::optional<std::string_view> file_name(std::string_view path) {
  const auto parts = components(path);
  // Examples: "/" and "a/.." give none, and "/Users/a/" gives "a".
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return std::nullopt;
  return parts.back();
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<FolderAccessTarget> folder_access_targets() {
  const std::string home = home_dir_or_root();
  std::string trash = tilde_form(user_folders(home).trash, home);
  // When the trash folder lies under home, its "~/" is dropped so the path is home-relative like
  // the other rows.
  if (trash.starts_with("~/")) trash.erase(0, 2);
  return {
      {"user_caches", "Library/Caches", "access.target.userCaches"},
      {"user_logs", "Library/Logs", "access.target.userLogs"},
      {"xcode", "Library/Developer", "access.target.xcode"},
      {"npm", ".npm", "access.target.npm"},
      {"cargo", ".cargo", "access.target.cargo"},
      {"trash", std::move(trash), "access.target.trash"},
  };
}

// The listing is closed straight away; only whether it could be opened matters.
bool can_open_listing(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  ::closedir(dir);
  return true;
}

Json folder_access_status_to_json(const FolderAccessStatus& status) {
  Json out = Json::object();
  out["key"] = status.key;
  out["relativePath"] = status.relative_path;
  out["reasonKey"] = status.reason_key;
  out["granted"] = status.granted;
  out["grantedPath"] = status.granted_path ? Json(*status.granted_path) : Json(nullptr);
  return out;
}

Json folder_access_list_to_json(const std::vector<FolderAccessStatus>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(folder_access_status_to_json(row));
  return out;
}

Json fda_status_to_json(const FdaStatus& status) {
  Json out = Json::object();
  out["userCache"] = status.user_cache;
  out["systemDirs"] = status.system_dirs;
  out["homeRedirected"] = status.home_redirected;
  out["flavor"] = status.flavor;
  return out;
}

std::optional<std::string> real_home_dir() { return password_home_dir(::getuid()); }

// Example: real "/Users/a" and home "/Users/a/Library/Containers/x/Data" gives true; equal paths,
// or a home that does not start with every component of real, give false.
bool home_in_container(std::string_view home, std::string_view real) {
  const auto h = components(home);
  const auto r = components(real);
  if (h == r) return false;
  if (h.size() < r.size() || !std::equal(r.begin(), r.end(), h.begin())) return false;
  // Writing i + 2 < size avoids unsigned underflow when h has fewer than two components.
  for (std::size_t i = 0; i + 2 < h.size(); ++i) {
    if (h[i] == "Library" && h[i + 1] == "Containers" && h[i + 2] != "Containers") return true;
  }
  return false;
}

std::optional<std::string> run_open_panel(FolderPicker& picker, const std::string& prompt,
                                          const std::string& start_folder) {
  std::optional<std::string> start;
  // A start folder is passed only when it exists as a directory; otherwise the picker chooses
  // where to open.
  if (!start_folder.empty() && is_directory(start_folder)) start = start_folder;
  return picker.choose_folder(prompt, start);
}

Result<bool> grant_folder_access(std::string_view target_key, const std::string& prompt,
                                 MainThread& main_thread, FolderPicker& picker) {
  // An unknown key is no error: the picker opens at the home folder and the grant is kept
  // under that key.
  std::string start = home_dir_or_root();
  for (const auto& target : folder_access_targets()) {
    if (target.key == target_key) start = (fs::path(start) / target.relative_path).string();
  }

  auto [sender, receiver] = one_shot_channel<std::optional<std::string>>();
  // prompt and start are copied into the task, but picker is captured by reference, which holds
  // only because this thread waits in recv below until the task has sent its answer.
  auto posted = main_thread.post(
      [sender = std::move(sender), &picker, prompt, start]() mutable {
        // A failed send means the waiting side is gone; nothing is left to tell.
        sender.send(run_open_panel(picker, prompt, start));
      });
  if (!posted) {
    return std::unexpected(user_error_new(codes::kFolderAccessPanelFailed,
                                          fmt::format("无法调度文件选择框：{}", posted.error())));
  }
  auto answer = receiver.recv();
  if (!answer) {
    return std::unexpected(user_error_new(codes::kFolderAccessPanelFailed,
                                          fmt::format("文件选择框异常：{}", answer.error())));
  }
  // A cancelled picker yields false, which is not an error.
  if (!*answer) return false;
  const std::string& path = **answer;

  auto bookmark = create_bookmark(path);
  if (!bookmark) {
    return std::unexpected(
        user_error_new(codes::kFolderAccessBookmarkFailed, "无法为所选目录创建访问凭证"));
  }
  const auto name = file_name(path);
  // The display name is the chosen folder's last component, or the target key when there is none,
  // e.g. for "/".
  Grant grant{std::string(target_key), name ? utf8_lossy(*name) : std::string(target_key),
              utf8_lossy(path), std::move(*bookmark)};

  // Erasing before pushing leaves at most one grant per key, with the new grant at the end.
  auto saved = update_grants([&](std::vector<Grant>& grants) {
    std::erase_if(grants, [&](const Grant& g) { return g.target_key == target_key; });
    grants.push_back(std::move(grant));
  });
  if (!saved) return std::unexpected(user_error_new(codes::kFolderAccessStoreFailed, saved.error()));
  return true;
}

// One row per table target, in table order; grants stored under other keys are not listed.
std::vector<FolderAccessStatus> list_folder_access() {
  const auto grants = load_grants();
  std::vector<FolderAccessStatus> rows;
  for (const auto& target : folder_access_targets()) {
    FolderAccessStatus row{std::string(target.key), target.relative_path,
                           std::string(target.reason_key), false, std::nullopt};
    auto it = std::find_if(grants.begin(), grants.end(),
                           [&](const Grant& g) { return g.target_key == target.key; });
    if (it != grants.end()) {
      row.granted = true;
      row.granted_path = it->path;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<std::vector<Grant>, std::string> remove_grant(std::string_view target_key) {
  return update_grants([&](std::vector<Grant>& grants) {
    std::erase_if(grants, [&](const Grant& g) { return g.target_key == target_key; });
  });
}

// Revoking a key that has no grant still succeeds; only a failure to write the store is an error.
Status revoke_folder_access(std::string_view target_key) {
  auto remaining = remove_grant(target_key);
  if (!remaining) {
    return std::unexpected(user_error_new(codes::kFolderAccessStoreFailed, remaining.error()));
  }
  return {};
}

FdaStatus get_fda_status(const ListingProbe& can_list) {
  FdaStatus status;
  const auto real = real_home_dir();
  const auto home = user_home_dir();
  // Counts as redirected when either home lookup fails, or when home sits inside a container below
  // the real home.
  status.home_redirected = !real || !home || home_in_container(*home, *real);
  if (const auto again = real_home_dir()) {
    // A cache root that no program has made yet counts as readable when the folder it would be
    // made in can be listed.
    fs::path probed = user_folders(*again).cache_root;
    while (!path_exists(probed) && probed.has_relative_path()) probed = probed.parent_path();
    status.user_cache = can_list(probed.string());
  }
  // std::all_of gives true for an empty list, so system_dirs is false only when some listed
  // directory cannot be opened.
  status.system_dirs = std::all_of(kFdaSystemDirs.begin(), kFdaSystemDirs.end(),
                                   [&](std::string_view dir) { return can_list(std::string(dir)); });
  return status;
}

}  // namespace tidora
