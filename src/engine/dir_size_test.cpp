#include "engine/dir_size.h"

#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void sparse(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, "");
  fs::resize_file(path, size);
}

// The one-thread reference: every regular file reached without following links below the root.
std::uint64_t sequential_size(const fs::path& root) {
  std::uint64_t sum = 0;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && !it->is_symlink()) sum += it->file_size();
  }
  return sum;
}

TEST(CacheDirSize, CountsRegularFilesAndNeverFollowsLinksBelowTheRoot) {
  TempDir dir;
  const fs::path cache = dir / "cache";
  sparse(cache / "a", 1000);
  sparse(cache / "sub/b", 2000);
  sparse(cache / "sub/deeper/c", 30);
  fs::create_directories(cache / "empty");
  sparse(dir / "outside/huge", 1ull << 40);
  fs::create_symlink(dir / "outside/huge", cache / "link-to-file");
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
  EXPECT_EQ(cache_dir_size((cache / "link-to-file").string()), 1ull << 40);
  EXPECT_EQ(cache_dir_size((dir / "missing").string()), 0u);
  EXPECT_EQ(cache_dir_size((cache / "dangling").string()), 0u);
  EXPECT_EQ(cache_dir_size(""), 0u);
}

TEST(CacheDirSize, HardLinksCountOncePerLink) {
  TempDir dir;
  sparse(dir / "t/a", 4096);
  fs::create_hard_link(dir / "t/a", dir / "t/b");
  EXPECT_EQ(cache_dir_size((dir / "t").string()), 8192u);
}

TEST(CacheDirSize, SkipsFoldersThatCannotBeOpened) {
  if (geteuid() == 0) GTEST_SKIP() << "root opens every folder";
  TempDir dir;
  sparse(dir / "t/a", 10);
  sparse(dir / "t/locked/b", 20);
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
    sparse(folders[rng() % folders.size()] / ("f" + std::to_string(i)), rng() % 100000);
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
