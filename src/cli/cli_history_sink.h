// The command line's history sink: it refuses when no store could be opened, so that no
// destructive command runs unaudited.
#pragma once

#include <cstdint>

#include "core/history_sink.h"
#include "core/store.h"

namespace tidora {

namespace codes {
inline constexpr ErrorCode kHistoryStorageUnavailable{"history_storage_unavailable"};
}  // namespace codes

struct CliHistorySink final : HistorySink {
  explicit CliHistorySink(SharedDatabase store) : store(std::move(store)) {}
  Result<std::int64_t> record(const HistoryRow& row) override;

  SharedDatabase store;  // null when the store could not be opened
};

Result<std::int64_t> record_history_or_fail(const CliHistorySink& sink, const HistoryRow& row);

}  // namespace tidora
