// Where a scan reports its progress ("cache-scan-progress", "residue-scan-progress").
#pragma once

#include "core/error.h"

namespace tidora {

// Receives the reports of a scan, from the threads the scan runs on.
class ScanProgressSink {
 public:
  virtual ~ScanProgressSink() = default;
  virtual void report(const ScanProgress& progress) = 0;
};

}  // namespace tidora
