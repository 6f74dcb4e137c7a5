// Removes each folder given, as the cleaner's in-place step does: pinned under its parent, walked
// through descriptors, no link followed. For bench/pinned_remove.sh, against `rm -rf`.
#include <cstdio>
#include <filesystem>

#include "platform/pinned_fs.h"

int main(int argc, char** argv) {
  const tidora::PinnedFs files;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path = std::filesystem::absolute(argv[i]);
    auto pin = tidora::pin_path(path.parent_path().string(), path.string());
    auto removed = pin ? files.remove(*pin) : tidora::IoResult<void>(std::unexpected(pin.error()));
    if (!removed) {
      std::fprintf(stderr, "%s: %s\n", argv[i], removed.error().text().c_str());
      status = 1;
    }
  }
  return status;
}
