#include "engine/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using tidora::testing::ScopedEnv;
using tidora::testing::TempDir;
using tidora::testing::write_file;

TEST(Paths, ExpandTilde) {
  ScopedEnv home("HOME", "/Users/me");
  EXPECT_EQ(expand_tilde("~"), fs::path("/Users/me"));
  EXPECT_EQ(expand_tilde("~/Library/Logs"), fs::path("/Users/me/Library/Logs"));
  EXPECT_EQ(expand_tilde("~other/x"), fs::path("~other/x"));
  EXPECT_EQ(expand_tilde("/abs/~/x"), fs::path("/abs/~/x"));
  // Extra slashes never lead out of the home folder.
  EXPECT_EQ(expand_tilde("~//etc", "/h"), fs::path("/h/etc"));
  EXPECT_EQ(expand_tilde("~/", "/h"), fs::path("/h/"));
}

TEST(Paths, ContainmentIsByComponentNeverByText) {
  struct Case {
    const char* path;
    const char* root;
    bool within;  // at or below
    bool below;   // strictly below
  };
  const Case cases[] = {
      {"/h/.npm", "/h/.npm", true, false},  // the root itself
      {"/h/.npm/_cacache/x", "/h/.npm", true, true},
      {"/h/.npmrc", "/h/.npm", false, false},  // a text prefix only
      {"/h/Library/CachesX", "/h/Library/Caches", false, false},
      {"/h", "/h/.npm", false, false},  // above the root
      {"h/a/b", "/h/a", false, false},  // a relative path is never below an absolute root
      {"/h/a/b", "h/a", false, false},
      {"/h/a/b", "/h/a/", true, true},  // a trailing "/" on the root
      {"/h/a/", "/h/a", true, false},   // ... and on the path
      {"/h/./a/b", "/h/a", true, true},  // "." names the same folder
      {"/h/a/b", "/h/./a", true, true},
      {"/h/a/../b", "/h/a", false, false},  // where ".." leads depends on links
      {"/h/a/b", "/h/a/..", false, false},
      {"/h", "/", true, true},
      {"/", "/", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_within(c.path, c.root), c.within) << c.path << " in " << c.root;
    EXPECT_EQ(path_below(c.path, c.root), c.below) << c.path << " below " << c.root;
  }
  EXPECT_TRUE(same_path("/a/b", "/a/b"));
  EXPECT_TRUE(same_path("/a//b", "/a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/bc"));
}

// Containment is a matter of text; links are resolved by the canonical form before it.
TEST(Paths, ProbesAndTheCanonicalFormSeeThroughLinks) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  write_file(root / "file", "x");
  fs::create_directories(root / "dir");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", root / "out");
  fs::create_directory_symlink(root / "dir", root / "in");
  fs::create_symlink(tmp / "missing", root / "dangling");
  const fs::path canonical_root = canonicalize_item_path(root).value();

  struct Case {
    const char* name;
    bool exists;          // links followed
    bool exists_itself;   // the entry itself
    bool link;
    bool dir;
    bool inside;  // its canonical form lies at or below the root's
  };
  const Case cases[] = {
      {"file", true, true, false, false, true},
      {"dir", true, true, false, true, true},
      {"in", true, true, true, true, true},
      {"out", true, true, true, true, false},  // below the root by text, elsewhere in fact
      {"dangling", false, true, true, false, false},
      {"missing", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const fs::path path = root / c.name;
    EXPECT_EQ(path_exists(path), c.exists) << c.name;
    EXPECT_EQ(path_exists(path, Links::NoFollow), c.exists_itself) << c.name;
    EXPECT_EQ(path_is_symlink(path).value_or(false), c.link) << c.name;
    EXPECT_EQ(path_is_dir(path).value_or(false), c.dir) << c.name;
    EXPECT_TRUE(path_within(path, root)) << c.name;
    const auto canonical = canonicalize_item_path(path);
    EXPECT_EQ(canonical.has_value(), c.exists) << c.name;
    EXPECT_EQ(canonical && path_within(*canonical, canonical_root), c.inside) << c.name;
  }
  EXPECT_EQ(canonicalize_item_path(root / "missing").error().os_error, ENOENT);
  EXPECT_EQ(canonicalize_item_path(root / "dir/../file").value(), canonical_root / "file");
  EXPECT_EQ(owner_uid(root / "in").value(), ::geteuid());
  EXPECT_FALSE(owner_uid(root / "dangling").has_value());
}

}  // namespace
}  // namespace tidora
