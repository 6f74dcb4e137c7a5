#include "platform/folder_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/base64.h"
#include "core/folder_grants.h"

namespace tidora {
namespace {

// Record layout: magic, then device, inode, birth seconds and birth nanoseconds as
// little-endian 64-bit numbers, then the path bytes. Inode numbers are reused as soon as a
// folder is removed, so the birth time (0 when the file system keeps none) tells a recreated
// folder from the granted one.
constexpr std::string_view kMagic = "TDRBMK02";
constexpr std::size_t kHeader = 8 + 4 * 8;

struct FolderIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t birth_sec = 0;
  std::uint64_t birth_nsec = 0;
};

std::optional<FolderIdentity> identify(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  FolderIdentity id;
  id.dev = (std::uint64_t(st.stx_dev_major) << 32) | st.stx_dev_minor;
  id.ino = st.stx_ino;
  if ((st.stx_mask & STATX_BTIME) != 0) {
    id.birth_sec = static_cast<std::uint64_t>(st.stx_btime.tv_sec);
    id.birth_nsec = st.stx_btime.tv_nsec;
  }
  return id;
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t get_u64(std::string_view in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

}  // namespace

FolderAccessGuard::FolderAccessGuard(std::string path, bool stale)
    : path_(std::move(path)), stale_(stale), active_(true) {}

FolderAccessGuard::FolderAccessGuard(FolderAccessGuard&& other) noexcept
    : path_(std::move(other.path_)),
      stale_(other.stale_),
      active_(std::exchange(other.active_, false)) {}

FolderAccessGuard& FolderAccessGuard::operator=(FolderAccessGuard&& other) noexcept {
  if (this != &other) {
    stop();
    path_ = std::move(other.path_);
    stale_ = other.stale_;
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

FolderAccessGuard::~FolderAccessGuard() { stop(); }

void FolderAccessGuard::stop() {
  // Nothing is held by the kernel for an access check; the flag keeps the release single.
  active_ = false;
}

std::optional<std::string> create_bookmark(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  const auto id = identify(path);
  if (!id) return std::nullopt;
  std::string record(kMagic);
  put_u64(record, id->dev);
  put_u64(record, id->ino);
  put_u64(record, id->birth_sec);
  put_u64(record, id->birth_nsec);
  record += path;
  return base64_encode(record);
}

std::optional<FolderAccessGuard> resolve_bookmark(std::string_view bookmark) {
  auto record = base64_decode(bookmark);
  if (!record || record->size() <= kHeader || record->compare(0, kMagic.size(), kMagic) != 0) {
    return std::nullopt;
  }
  const std::string_view view(*record);
  const FolderIdentity granted{get_u64(view.substr(8, 8)), get_u64(view.substr(16, 8)),
                               get_u64(view.substr(24, 8)), get_u64(view.substr(32, 8))};
  std::string path(view.substr(kHeader));
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const auto current = identify(path);
  if (!current) return std::nullopt;
  // A folder recreated under the same name is another folder: the user never granted it.
  if (current->dev != granted.dev || current->ino != granted.ino ||
      current->birth_sec != granted.birth_sec || current->birth_nsec != granted.birth_nsec) {
    return std::nullopt;
  }
  if (::access(path.c_str(), R_OK | X_OK) != 0) return std::nullopt;
  return FolderAccessGuard(std::move(path), false);
}

std::vector<FolderAccessGuard> restore_folder_grants() {
  std::vector<FolderAccessGuard> guards;
  for (const auto& grant : load_grants()) {
    if (auto guard = resolve_bookmark(grant.bookmark)) guards.push_back(std::move(*guard));
  }
  return guards;
}

void release_folder_grants(std::vector<FolderAccessGuard> guards) {
  for (auto& guard : guards) guard.stop();
}

void stop_folder_access(FolderAccessGuard guard) { guard.stop(); }

ScopedFolderGrants::ScopedFolderGrants(const FolderGrantHooks& hooks)
    : hooks_(hooks), guards_(hooks.restore ? hooks.restore() : std::vector<FolderAccessGuard>{}) {}

ScopedFolderGrants::~ScopedFolderGrants() {
  if (hooks_.release) hooks_.release(std::move(guards_));
}

}  // namespace tidora
