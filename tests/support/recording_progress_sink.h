// A scan-progress sink for tests: keeps every report in arrival order and may run a hook after
// each one, from whichever thread reported.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/scan_progress.h"

namespace tidora::testing {

class RecordingSink final : public ScanProgressSink {
 public:
  std::function<void()> on_report;
  void report(const ScanProgress& progress) override {
    {
      std::lock_guard lock(mutex_);
      reports.push_back({progress.stage, std::string(progress.state), progress.item_count, progress.found_bytes});
    }
    if (on_report) on_report();
  }
  struct Row {
    std::string stage, state;
    std::uint64_t items, bytes;
  };
  std::vector<Row> reports;

 private:
  std::mutex mutex_;
};

}  // namespace tidora::testing
