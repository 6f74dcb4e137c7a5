// Cost of reading the whole process table and of the scan's decisions over it.
#include <benchmark/benchmark.h>

#include "engine/process/process_protection.h"
#include "engine/process/process_scan.h"
#include "platform/linux/process_table.h"

namespace tidora {
namespace {

void BM_ProcessTableRefresh(benchmark::State& state) {
  LinuxProcessTable table;
  for (auto _ : state) {
    table.refresh();
    benchmark::DoNotOptimize(table.processes().data());
  }
  state.counters["processes"] = static_cast<double>(table.processes().size());
}
BENCHMARK(BM_ProcessTableRefresh)->Unit(benchmark::kMillisecond);

// Everything the scan does per process after the table is read (names, protection, classes).
void BM_ClassifyTable(benchmark::State& state) {
  LinuxProcessTable table;
  table.refresh();
  const auto limits = memory_limits(std::uint64_t{16} << 30);
  for (auto _ : state) {
    const auto parents = collect_parent_pids(table);
    std::size_t listed = 0;
    for (const auto& p : table.processes()) {
      const auto cls = protection_class(p.start_time, p.pid, p.name, parents);
      ClassifyInput in{p.state == ProcessState::Zombie, cls, is_multi_process_component(p.name),
                       is_developer_tool(p.name, p.exe.value_or("")), p.cpu_percent,
                       static_cast<double>(p.memory_bytes) / 1048576.0, process_age_secs(p.start_time), limits};
      listed += classify_process(in).listed() ? 1 : 0;
    }
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ClassifyTable)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tidora

BENCHMARK_MAIN();
