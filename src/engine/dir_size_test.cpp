#include "engine/dir_size.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "support/cache_fixtures.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::allocated_file;

// A file of `size` logical bytes with no block on the disk.
void sparse(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, "");
  fs::resize_file(path, size);
}

// The one-thread reference: every regular file (with one name) reached without following links
// below the root, at the smaller of its length and its blocks.
std::uint64_t sequential_size(const fs::path& root) {
  std::uint64_t sum = 0;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    sum += std::min<std::uint64_t>(st.st_size, static_cast<std::uint64_t>(st.st_blocks) * 512);
  }
  return sum;
}

TEST(CacheDirSize, CountsRegularFilesAndNeverFollowsLinksBelowTheRoot) {
  TempDir dir;
  const fs::path cache = dir / "cache";
  allocated_file(cache / "a", 1000);
  allocated_file(cache / "sub/b", 2000);
  allocated_file(cache / "sub/deeper/c", 30);
  fs::create_directories(cache / "empty");
  allocated_file(dir / "outside/big", 5000);
  fs::create_symlink(dir / "outside/big", cache / "link-to-file");
  fs::create_directory_symlink(dir / "outside", cache / "link-to-dir");
  fs::create_directory_symlink(cache, cache / "sub/loop");
  fs::create_symlink(dir / "nowhere", cache / "dangling");
  ASSERT_EQ(mkfifo((cache / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(cache_dir_size(cache.string()), 3030u);
  EXPECT_EQ(cache_dir_size(cache.string() + "/"), 3030u);
  // A root that is a link is measured through it; so is a link to a file.
  fs::create_directory_symlink(cache, dir / "root-link");
  EXPECT_EQ(cache_dir_size((dir / "root-link").string()), 3030u);
  EXPECT_EQ(cache_dir_size((cache / "sub/b").string()), 2000u);
  EXPECT_EQ(cache_dir_size((cache / "link-to-file").string()), 5000u);
  EXPECT_EQ(cache_dir_size((dir / "missing").string()), 0u);
  EXPECT_EQ(cache_dir_size((cache / "dangling").string()), 0u);
  EXPECT_EQ(cache_dir_size(""), 0u);
}

// What removing the tree gives back: a sparse file its blocks, a file with several names its
// blocks once and only when every name lies inside. Ordinary files keep their length.
TEST(CacheDirSize, CountsWhatTheDiskGivesBack) {
  TempDir dir;
  const fs::path t = dir / "t";
  allocated_file(t / "plain", 6000);
  testing::write_file(t / "small", "abc");
  sparse(t / "hole", 64ull << 30);  // 64 GiB, no block
  // 4 KiB written at the start of a 1 GiB file: it occupies (about) what was written.
  testing::write_file(t / "mostly-hole", std::string(4096, 'x'));
  fs::resize_file(t / "mostly-hole", 1ull << 30);
  allocated_file(t / "twice", 8192);
  fs::create_directories(t / "sub");
  fs::create_hard_link(t / "twice", t / "sub/twice-again");
  allocated_file(t / "shared", 6u << 20);
  fs::create_hard_link(t / "shared", dir / "Documents-copy");
  allocated_file(t / "three-names", 4096);
  fs::create_hard_link(t / "three-names", t / "sub/three-names");
  fs::create_hard_link(t / "three-names", dir / "outside-name");

  struct stat st {};
  ASSERT_EQ(::stat((t / "mostly-hole").c_str(), &st), 0);
  const std::uint64_t mostly_hole = static_cast<std::uint64_t>(st.st_blocks) * 512;
  ASSERT_LE(mostly_hole, 4096u + 4096u) << "the file system filled the hole";
  EXPECT_EQ(cache_dir_size(t.string()), 6000u + 3u + mostly_hole + 8192u);
  // A single file: with another name elsewhere it frees nothing.
  EXPECT_EQ(cache_dir_size((t / "shared").string()), 0u);
  EXPECT_EQ(cache_dir_size((t / "hole").string()), 0u);
  EXPECT_EQ(cache_dir_size((t / "plain").string()), 6000u);
  // Once the outside names are gone, the files count again.
  fs::remove(dir / "Documents-copy");
  fs::remove(dir / "outside-name");
  EXPECT_EQ(cache_dir_size(t.string()), 6000u + 3u + mostly_hole + 8192u + (6u << 20) + 4096u);
}

TEST(CacheDirSize, SkipsFoldersThatCannotBeOpenedAsOrdinaryUser) {
  if (geteuid() == 0) GTEST_SKIP() << "root opens every folder";
  TempDir dir;
  allocated_file(dir / "t/a", 10);
  allocated_file(dir / "t/locked/b", 20);
  fs::permissions(dir / "t/locked", fs::perms::none);
  EXPECT_EQ(cache_dir_size((dir / "t").string()), 10u);
}

TEST(CacheDirSize, WideAndDeepTreeMatchesTheSequentialWalk) {
  TempDir dir;
  const fs::path root = dir / "tree";
  std::mt19937 rng(7);
  std::vector<fs::path> folders = {root};
  fs::create_directories(root);
  for (int i = 0; i < 400; ++i) {
    const fs::path parent = folders[rng() % folders.size()];
    const fs::path child = parent / ("d" + std::to_string(i));
    fs::create_directory(child);
    folders.push_back(child);
  }
  for (int i = 0; i < 3000; ++i) {
    const fs::path file = folders[rng() % folders.size()] / ("f" + std::to_string(i));
    // Mostly allocated files, every fifth one sparse.
    if (i % 5 == 0) {
      sparse(file, rng() % 100000);
    } else {
      allocated_file(file, rng() % 20000);
    }
  }
  for (int i = 0; i < 50; ++i) {
    fs::create_directory_symlink(folders[rng() % folders.size()],
                                 folders[rng() % folders.size()] / ("l" + std::to_string(i)));
  }
  const std::uint64_t expected = sequential_size(root);
  ASSERT_GT(expected, 0u);
  for (int run = 0; run < 5; ++run) EXPECT_EQ(cache_dir_size(root.string()), expected);
}

}  // namespace
}  // namespace tidora
