// Where the executor records the one history row of an operation.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/store.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kHistoryStorageUnavailable{"history_storage_unavailable"};
}  // namespace codes

class HistorySink {
 public:
  virtual ~HistorySink() = default;
  // The new row's id, or why it could not be written.
  virtual Result<std::int64_t> record(const HistoryRow& row) = 0;
  // Whether a row like `placeholder` could be recorded now, asked right before an operation
  // changes anything; nothing is recorded. The error says why not.
  virtual Status check_writable(const HistoryRow& placeholder) = 0;
};

// The sink of both programs: rows go to the open store. Without a store (the command line could
// not open it) every write is refused, so that no destructive command runs unaudited.
class StoreHistorySink final : public HistorySink {
 public:
  explicit StoreHistorySink(SharedDatabase store) : store_(std::move(store)) {}
  Result<std::int64_t> record(const HistoryRow& row) override;
  Status check_writable(const HistoryRow& placeholder) override;

 private:
  SharedDatabase store_;  // null when the store could not be opened
};

}  // namespace tidora
