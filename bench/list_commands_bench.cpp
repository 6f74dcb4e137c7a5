// What the program itself spends on one call of each 5 s list, beside the processes of this
// machine: the reading of the process table alone, then the whole command with its reply text.
// Counted as processor time of the whole process (the reading's pause is no cost).
#include <benchmark/benchmark.h>

#include "core/json.h"
#include "core/store.h"
#include "desktop/app_state.h"
#include "desktop/commands/process_commands.h"
#include "desktop/page/page_bridge.h"
#include "engine/process/process_scan.h"

namespace tidora {
namespace {

AppState& state() {
  static AppState app = [] {
    auto db = open_database();
    if (!db) std::abort();
    return AppState(share_database(std::move(*db)), new_shared_system_reader(), new_snapshot_registry());
  }();
  return app;
}

void BM_ReadUserProcesses(benchmark::State& s) {
  auto reader = state().system->lock();
  std::size_t rows = 0;
  for (auto _ : s) rows = list_user_processes(**reader, system_process_scan_services(), std::chrono::steady_clock::now()).size();
  s.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ReadUserProcesses)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(10);

// One call of a list command and its reply text, as the page gets it.
template <class Call>
void BM_ListCommand(benchmark::State& s, Call call) {
  std::size_t bytes = 0;
  for (auto _ : s) {
    auto reply = call();
    if (!reply) std::abort();
    bytes = reply_message(7, reply_json(*reply)).size();
  }
  s.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_ListCommand, list_all_processes, [] { return list_all_processes_command(state()); })
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(10);
BENCHMARK_CAPTURE(BM_ListCommand, list_applications, [] { return list_applications_command(state()); })
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(10);

}  // namespace
}  // namespace tidora

BENCHMARK_MAIN();
