// Where the executor records the one history row of an operation.
#pragma once

#include <cstdint>
#include <optional>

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
  // Records `planned` right before an operation changes anything, once the store has shown that
  // it takes a row as large as `room`; the row's id, or why not (then nothing is recorded). The
  // planned row is what stays when the program ends before completing it.
  virtual Result<std::int64_t> begin(const HistoryRow& planned, const HistoryRow& room) = 0;
  // Replaces the begun row `id` by the operation's outcome.
  virtual Status complete(std::int64_t id, const HistoryRow& row) = 0;
};

// The sink of both programs: rows go to the open store, a begun row with `owner` (the process
// running the operation, none when it cannot be told) so that it is not listed while that runs.
// Without a store (the command line could not open it) every write is refused, so that no
// destructive command runs unaudited.
class StoreHistorySink final : public HistorySink {
 public:
  StoreHistorySink(SharedDatabase store, std::optional<OperationOwner> owner)
      : store_(std::move(store)), owner_(std::move(owner)) {}
  Result<std::int64_t> record(const HistoryRow& row) override;
  Result<std::int64_t> begin(const HistoryRow& planned, const HistoryRow& room) override;
  Status complete(std::int64_t id, const HistoryRow& row) override;

 private:
  SharedDatabase store_;  // null when the store could not be opened
  std::optional<OperationOwner> owner_;
};

}  // namespace tidora
