// Runs one whole cache scan of $HOME and prints what it found, for bench/cache_scan.sh to time
// against a plain disk-usage walk of the same folder.
#include <chrono>
#include <cstdio>

#include "core/runtime.h"
#include "engine/cache/cache_scan.h"

int main() {
  using namespace tidora;
  const auto start = std::chrono::steady_clock::now();
  Runtime runtime;
  const CacheScanResult result = runtime.block_on([&] { return scan_all_caches(runtime, nullptr); });
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("items=%zu total_bytes=%llu seconds=%.3f\n", result.items.size(),
              static_cast<unsigned long long>(result.total_bytes), took.count());
  for (const auto& item : result.items) {
    std::printf("  %-28s %llu\n", item.id.c_str(), static_cast<unsigned long long>(item.size_bytes));
  }
  return 0;
}
