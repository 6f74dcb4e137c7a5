/*
 * Records a history row through the store when one is held; with no store it returns a
 * history_storage_unavailable error naming the operation and target, and nothing is written.
 */
#include "cli/cli_history_sink.h"

#include <fmt/format.h>

namespace tidora {

Result<std::int64_t> record_history_or_fail(const CliHistorySink& sink, const HistoryRow& row) {
  if (sink.store) return add_history_entry(*sink.store, row);
  return std::unexpected(UserError{
      codes::kHistoryStorageUnavailable,
      fmt::format("本地存储不可用，无法写入历史记录（{} · {}）：操作结果未被审计", row.operation,
                  row.target),
      {{"operation", row.operation}, {"target", row.target}}});
}

Result<std::int64_t> CliHistorySink::record(const HistoryRow& row) {
  return record_history_or_fail(*this, row);
}

}  // namespace tidora
