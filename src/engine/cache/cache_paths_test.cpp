/*
 * Exercises the allow-list against a temporary home folder. SetUp builds cache, project and
 * non-project folders, a plain file, and links under Library/Caches pointing to /etc and to
 * Documents. A case table then compares is_path_allowed and final_check_allows with the expected
 * answers, and a second test checks every field of path_not_whitelisted_error.
 */
#include "engine/cache/cache_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using tidora::testing::ScopedEnv;
using tidora::testing::TempDir;
using tidora::testing::write_file;

class AllowList : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"Library/Caches/app", "Library/CachesX", ".npm/_cacache", "Documents/keep",
                            "Projects/web/node_modules", "Music/node_modules"}) {
      fs::create_directories(home_ / dir);
    }
    write_file(home_ / ".npmrc", "registry=x\n");
    // These links sit inside an allowed root but resolve outside every root, which is what their
    // false cases depend on.
    fs::create_symlink("/etc", home_ / "Library/Caches/to-etc");
    fs::create_symlink(home_ / "Documents", home_ / "Library/Caches/to-documents");
  }
  TempDir home_;
  // home_ is declared first, so its path exists when this member is built from it.
  ScopedEnv home_env_{"HOME", home_.str()};
};

TEST_F(AllowList, Decisions) {
  struct Case {
    std::string path;
    bool allowed;
  };
  const std::string h = home_.str();
  // Library/CachesX is refused because containment works per path component, not by text prefix.
  // Library/.. resolves to home itself. Projects/web/node_modules fails here because project roots
  // are not allowed roots.
  const std::vector<Case> cases = {
      {h + "/Library/Caches/app", true},
      {h + "/Library/Caches", true},
      {h + "/.npm/_cacache", true},
      {h + "/Library/Caches/../Caches/app", true},
      {h + "/Library/Caches/to-etc", false},        // resolves to /etc
      {h + "/Library/Caches/to-documents", false},  // resolves outside every root
      {h + "/.npmrc", false},
      {h + "/Library/CachesX", false},
      {h, false},
      {h + "/Library/..", false},
      {"/", false},
      {"/etc", false},
      {h + "/Library/Caches/missing", false},  // cannot be canonicalized
      {h + "/Projects/web/node_modules", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_path_allowed(c.path), c.allowed) << c.path;

  // The deletion re-check also takes node_modules folders inside a project root, and only there.
  EXPECT_TRUE(final_check_allows(h + "/Projects/web/node_modules"));
  EXPECT_FALSE(final_check_allows(h + "/Music/node_modules"));
  // Only a folder named node_modules gets the project-root exception.
  EXPECT_FALSE(final_check_allows(h + "/Projects/web"));
}

TEST(CachePaths, ErrorWithPath) {
  const auto error = path_not_whitelisted_error("/etc");
  EXPECT_EQ(error.code, codes::kPathNotWhitelisted);
  EXPECT_EQ(error.message, "路径不在白名单内，拒绝删除: /etc");
  EXPECT_EQ(error.params, (ErrorParams{{"path", "/etc"}}));
}

}  // namespace
}  // namespace tidora
