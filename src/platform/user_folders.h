// Where the user's programs keep their caches and the desktop keeps its Trash. On this system
// these are the XDG folders; the product's own data (its database and grant file) is not among
// them and stays where the product keeps it.
#pragma once

#include <string>

namespace tidora {

struct UserFolders {
  std::string cache_root;      // caches of any program, one folder per program
  std::string trash;           // the user's Trash
  std::string yarn_cache;      // Yarn's package cache
  std::string pnpm_store;      // pnpm's content-addressed store
  std::string pip_cache;       // pip's download and wheel cache
  std::string go_build_cache;  // the Go build cache
  std::string homebrew_cache;  // Homebrew's per-user downloads
  std::string data_home;       // programs' data, the user's desktop entries among it
  std::string config_home;     // programs' settings
  std::string state_home;      // programs' state (histories, logs)
};

// The folders of the user whose home folder is `home`, as the environment places them now:
// $XDG_CACHE_HOME, $XDG_DATA_HOME, $XDG_CONFIG_HOME and $XDG_STATE_HOME when absolute and not the
// home folder or one above it, else <home>/.cache, <home>/.local/share, <home>/.config and
// <home>/.local/state. Pure text: nothing is created or checked on disk.
UserFolders user_folders(const std::string& home);

}  // namespace tidora
