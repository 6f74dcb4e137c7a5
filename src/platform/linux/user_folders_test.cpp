/*
 * Checks that user_folders takes the cache and data roots from XDG_CACHE_HOME and XDG_DATA_HOME
 * only when they are absolute and do not hold the home folder, and falls back to folders under the
 * home otherwise. It also checks that the derived tool cache and trash folders follow those roots.
 */
#include "platform/user_folders.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tidora {
namespace {

using testing::ScopedEnv;

TEST(UserFolders, XdgFoldersWhenAbsoluteElseTheHomeDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> cache, data;
    std::string home;
    UserFolders expected;
  };
  // "/" and "/home/u/" are refused because they hold the home; "/home/u/../shared" normalises
  // lexically to "/home/shared", which does not hold "/home/u", so it is taken.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, std::nullopt, "/home/u",
       {"/home/u/.cache", "/home/u/.local/share/Trash", "/home/u/.cache/yarn", "/home/u/.local/share/pnpm/store",
        "/home/u/.cache/pip", "/home/u/.cache/go-build", "/home/u/.cache/Homebrew"}},
      {"set, trailing slashes dropped", "/var/tmp/c//", "/data/share/", "/home/u",
       {"/var/tmp/c", "/data/share/Trash", "/var/tmp/c/yarn", "/data/share/pnpm/store", "/var/tmp/c/pip",
        "/var/tmp/c/go-build", "/var/tmp/c/Homebrew"}},
      {"empty and relative values are ignored", "", "share", "/",
       {"/.cache", "/.local/share/Trash", "/.cache/yarn", "/.local/share/pnpm/store", "/.cache/pip",
        "/.cache/go-build", "/.cache/Homebrew"}},
      // Every folder of the home would count as a cache, or everything below "/".
      {"never the home folder or one above it", "/home/u/", "/", "/home/u",
       {"/home/u/.cache", "/home/u/.local/share/Trash", "/home/u/.cache/yarn", "/home/u/.local/share/pnpm/store",
        "/home/u/.cache/pip", "/home/u/.cache/go-build", "/home/u/.cache/Homebrew"}},
      {"a folder beside the home folder is fine", "/home/u2", "/home/u/../shared", "/home/u",
       {"/home/u2", "/home/shared/Trash", "/home/u2/yarn", "/home/shared/pnpm/store", "/home/u2/pip",
        "/home/u2/go-build", "/home/u2/Homebrew"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv cache("XDG_CACHE_HOME", c.cache);
    ScopedEnv data("XDG_DATA_HOME", c.data);
    const UserFolders f = user_folders(c.home);
    const UserFolders& e = c.expected;
    // Only seven fields are compared; the expected entries leave the remaining fields of
    // UserFolders at their defaults.
    EXPECT_EQ(f.cache_root, e.cache_root);
    EXPECT_EQ(f.trash, e.trash);
    EXPECT_EQ(f.yarn_cache, e.yarn_cache);
    EXPECT_EQ(f.pnpm_store, e.pnpm_store);
    EXPECT_EQ(f.pip_cache, e.pip_cache);
    EXPECT_EQ(f.go_build_cache, e.go_build_cache);
    EXPECT_EQ(f.homebrew_cache, e.homebrew_cache);
  }
}

}  // namespace
}  // namespace tidora
