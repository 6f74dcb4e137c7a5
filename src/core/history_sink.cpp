#include "core/history_sink.h"

#include <fmt/format.h>

namespace tidora {

Result<std::int64_t> StoreHistorySink::record(const HistoryRow& row) {
  if (store_) return add_history_entry(*store_, row);
  return std::unexpected(UserError{
      codes::kHistoryStorageUnavailable,
      fmt::format("本地存储不可用，无法写入历史记录（{} · {}）：操作结果未被审计", row.operation, row.target),
      {{"operation", row.operation}, {"target", row.target}}});
}

}  // namespace tidora
