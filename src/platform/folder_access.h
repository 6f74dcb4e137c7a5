// Folder-access bookmarks and the live access they give.
//
// On this system a bookmark is the Base64 of a small record naming a folder by path, device
// and inode; resolving it succeeds only while that same folder still exists, and "access" is
// held while the folder stays readable and searchable for us.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidora {

// One active folder access. Move-only; the access ends when the guard is released or
// destroyed, exactly once.
class FolderAccessGuard {
 public:
  FolderAccessGuard(std::string path, bool stale);
  FolderAccessGuard(FolderAccessGuard&& other) noexcept;
  FolderAccessGuard& operator=(FolderAccessGuard&& other) noexcept;
  FolderAccessGuard(const FolderAccessGuard&) = delete;
  FolderAccessGuard& operator=(const FolderAccessGuard&) = delete;
  ~FolderAccessGuard();

  const std::string& path() const { return path_; }
  bool stale() const { return stale_; }
  bool active() const { return active_; }
  // Ends the access; later calls do nothing.
  void stop();

 private:
  std::string path_;
  bool stale_ = false;
  bool active_ = false;
};

// The Base64 bookmark of an existing folder, or none.
std::optional<std::string> create_bookmark(const std::string& path);
// The access a bookmark gives, or none when it does not decode, the folder is gone or was
// replaced, or it cannot be entered.
std::optional<FolderAccessGuard> resolve_bookmark(std::string_view bookmark);

// Every stored grant that can be activated, in file order; never fails.
std::vector<FolderAccessGuard> restore_folder_grants();
void release_folder_grants(std::vector<FolderAccessGuard> guards);
void stop_folder_access(FolderAccessGuard guard);

// How blocking work takes and gives back the stored grants (replaceable in tests).
struct FolderGrantHooks {
  std::function<std::vector<FolderAccessGuard>()> restore = restore_folder_grants;
  std::function<void(std::vector<FolderAccessGuard>)> release = release_folder_grants;
};

// The stored grants, active from construction until destruction (also when the work throws).
class ScopedFolderGrants {
 public:
  explicit ScopedFolderGrants(const FolderGrantHooks& hooks);
  ~ScopedFolderGrants();
  ScopedFolderGrants(const ScopedFolderGrants&) = delete;
  ScopedFolderGrants& operator=(const ScopedFolderGrants&) = delete;

 private:
  const FolderGrantHooks& hooks_;
  std::vector<FolderAccessGuard> guards_;
};

}  // namespace tidora
