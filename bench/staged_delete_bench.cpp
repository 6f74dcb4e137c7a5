// How long a cache clean keeps the caller waiting: staging (rename, then background removal)
// against removing the same tree in place. Compare the two times as a ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/cache/staged_delete.h"

namespace {

namespace fs = std::filesystem;

// Makes a temporary root with a home and a tmp folder, and points HOME at that home for the code
// under test.
struct BenchHome {
  BenchHome() {
    std::string templ = (fs::temp_directory_path() / "tidora-bench-XXXXXX").string();
    root = ::mkdtemp(templ.data());
    home = root / "home";
    tmp = root / "tmp";
    fs::create_directories(home / "Library/Caches");
    fs::create_directory(tmp);
    // The staging folder is made owner-only (0700).
    fs::permissions(tmp, fs::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
  }
  ~BenchHome() {
    // Background removals end before root is removed, so none runs on a tree that has already
    // gone.
    tidora::wait_for_background_removals(std::chrono::minutes(5));
    fs::remove_all(root);
  }
  // A cache of `folders` × 100 small files.
  fs::path make_tree(int folders, int round) const {
    // The round in the name gives each iteration a fresh tree: with 20 folders, 2,000 files of 11
    // bytes each.
    const fs::path top = home / ("Library/Caches/cache-" + std::to_string(round));
    for (int d = 0; d < folders; ++d) {
      const fs::path dir = top / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) std::ofstream(dir / ("f" + std::to_string(f))) << "cache entry";
    }
    return top;
  }
  fs::path root, home, tmp;
};

// An activation that returns an empty pointer, so no folder grant is taken.
const tidora::FolderGrantActivation kNoGrants = [] { return std::shared_ptr<void>(); };

tidora::PinnedPath pinned(const fs::path& tree) { return *tidora::pin_path(tree.parent_path().string(), tree.string()); }

void BM_StagedDelete(benchmark::State& state) {
  BenchHome bench;
  int round = 0;
  for (auto _ : state) {
    // Building the tree and pinning it are left out of the timing.
    state.PauseTiming();
    const fs::path tree = bench.make_tree(static_cast<int>(state.range(0)), round);
    tidora::DeletionEnv env;
    env.temp_dir = bench.tmp;
    // A distinct value each round.
    env.now = round++;
    env.grants = kNoGrants;
    const tidora::PinnedPath pin = pinned(tree);
    state.ResumeTiming();
    // Only the wait that blocking_delete imposes is timed; removal left to background threads is
    // not.
    benchmark::DoNotOptimize(tidora::blocking_delete(pin, env));
  }
}

void BM_InPlaceDelete(benchmark::State& state) {
  BenchHome bench;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const tidora::PinnedPath pin = pinned(bench.make_tree(static_cast<int>(state.range(0)), round++));
    state.ResumeTiming();
    // In-place removal is timed whole, from first entry to last.
    benchmark::DoNotOptimize(tidora::system_pinned_fs().remove(pin));
  }
}

BENCHMARK(BM_StagedDelete)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InPlaceDelete)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
