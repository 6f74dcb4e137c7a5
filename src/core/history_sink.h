// Where the executor records the one history row of an operation.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/store.h"

namespace tidora {

class HistorySink {
 public:
  virtual ~HistorySink() = default;
  // The new row's id, or why it could not be written.
  virtual Result<std::int64_t> record(const HistoryRow& row) = 0;
};

}  // namespace tidora
