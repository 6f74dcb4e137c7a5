// Installed-applications scan of 200 bundles of 1,000 files each: the data-parallel pool
// against the same work confined to one thread. Prints the ratio of the two times.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "engine/apps/installed_apps.h"

namespace {

namespace fs = std::filesystem;

// 200 bundles of 1,000 files make 200,000 files in all; at 100 files per folder, each bundle holds
// ten folders, part0 to part9.
constexpr int kBundles = 200;
constexpr int kFilesPerBundle = 1000;
constexpr int kFilesPerFolder = 100;

// Builds the whole tree once in a fresh temporary folder, keeps the reader used by every scan, and
// removes the tree when destroyed.
struct Fixture {
  fs::path root;
  std::vector<std::string> folders;
  tidora::AppBundleReader bundles;

  Fixture() {
    std::string templ = (fs::temp_directory_path() / "tidora-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = templ;
    const fs::path apps = root / "Applications";
    for (int b = 0; b < kBundles; ++b) {
      const fs::path bundle = apps / ("App" + std::to_string(b) + ".app");
      for (int f = 0; f < kFilesPerBundle; ++f) {
        const fs::path folder = bundle / "Contents/Resources" / ("part" + std::to_string(f / kFilesPerFolder));
        // f / 100 names the folder, so it is created only at the first file of each group of 100
        // (f = 0, 100, …, 900), and the next 99 files go into it.
        if (f % kFilesPerFolder == 0) fs::create_directories(folder);
        // Each file holds f % 97 bytes, from 0 to 96, so bundle sizes are non-zero and the same in
        // every run.
        std::ofstream(folder / ("file" + std::to_string(f))) << std::string(static_cast<std::size_t>(f % 97), 'x');
      }
    }
    folders = {apps.string()};
    // Bundles here have no Info.plist and no icon: the measure is the cost of the walk.
    bundles.read_info = [](const std::string&) { return tidora::BundleInfo{}; };
    bundles.app_icon = [](const std::string&, const std::string&, const std::string&) {
      return std::optional<std::string>();
    };
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }

  // The scan's result is the sum of every bundle's size, so the work yields one number to hand to
  // DoNotOptimize and to print.
  std::uint64_t scan() const {
    const auto paths = tidora::list_app_bundles(folders);
    std::uint64_t total = 0;
    for (const auto& app : tidora::scan_installed_app_bundles(paths, std::nullopt, bundles)) {
      total += app.bundle_size_bytes;
    }
    return total;
  }
};

Fixture* fixture = nullptr;
double one_thread_secs = 0;
double pool_secs = 0;

void BM_InstalledAppsOneThread(benchmark::State& state) {
  // An arena of concurrency one: the scan runs through execute so that TBB work started inside it
  // stays on one thread.
  tbb::task_arena one(1);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    one.execute([] { benchmark::DoNotOptimize(fixture->scan()); });
    // With Iterations(1) this loop runs once, so this holds the time of that single scan.
    one_thread_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

void BM_InstalledAppsPool(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fixture->scan());
    pool_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

// One wall-clock run each; the times are also kept by hand so that main can print their ratio.
BENCHMARK(BM_InstalledAppsOneThread)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstalledAppsPool)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture built;
  fixture = &built;
  // Its total is also the byte count printed with the ratio.
  const std::uint64_t warm = built.scan();  // fills the file-system caches for both runs
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A time stays 0 if its benchmark was filtered out on the command line, and then no ratio is
  // printed.
  if (pool_secs > 0 && one_thread_secs > 0) {
    std::printf("installed apps: %d bundles x %d files (%llu bytes); one thread %.3f s, pool %.3f s, ratio %.2f\n",
                kBundles, kFilesPerBundle, static_cast<unsigned long long>(warm), one_thread_secs, pool_secs,
                one_thread_secs / pool_secs);
  }
  return 0;
}
