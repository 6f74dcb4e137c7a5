#include "platform/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tidora {
namespace {

// A folder that only we can write to: a real directory (not a link), ours, no group or other
// write bit.
IoResult<void> check_private_folder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(IoError::from_errno(EPERM));
  }
  return {};
}

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

IoResult<std::string> user_temp_dir() {
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    std::string path = without_trailing_slash(tmpdir);
    if (check_private_folder(path)) return path;
  }
  std::string path = "/tmp/tidora-" + std::to_string(::geteuid());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  if (auto ok = check_private_folder(path); !ok) return std::unexpected(ok.error());
  return path;
}

}  // namespace tidora
