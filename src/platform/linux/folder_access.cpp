#include "platform/folder_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/base64.h"
#include "core/folder_grants.h"

namespace tidora {
namespace {

// Record layout: magic, device and inode as little-endian 64-bit numbers, then the path bytes.
constexpr std::string_view kMagic = "TDRBMK01";
constexpr std::size_t kHeader = 8 + 8 + 8;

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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::string record(kMagic);
  put_u64(record, static_cast<std::uint64_t>(st.st_dev));
  put_u64(record, static_cast<std::uint64_t>(st.st_ino));
  record += path;
  return base64_encode(record);
}

std::optional<FolderAccessGuard> resolve_bookmark(std::string_view bookmark) {
  auto record = base64_decode(bookmark);
  if (!record || record->size() <= kHeader || record->compare(0, kMagic.size(), kMagic) != 0) {
    return std::nullopt;
  }
  const std::string_view view(*record);
  const std::uint64_t dev = get_u64(view.substr(8, 8));
  const std::uint64_t ino = get_u64(view.substr(16, 8));
  std::string path(view.substr(kHeader));
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A folder recreated under the same name is another folder: the user never granted it.
  if (static_cast<std::uint64_t>(st.st_dev) != dev || static_cast<std::uint64_t>(st.st_ino) != ino) {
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
