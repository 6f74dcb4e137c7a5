#include "core/history_sink.h"

#include <fmt/format.h>

namespace tidora {

namespace {

UserError storage_unavailable(const HistoryRow& row) {
  return UserError{
      codes::kHistoryStorageUnavailable,
      fmt::format("本地存储不可用，无法写入历史记录（{} · {}）：操作结果未被审计", row.operation, row.target),
      {{"operation", row.operation}, {"target", row.target}}};
}

}  // namespace

Result<std::int64_t> StoreHistorySink::record(const HistoryRow& row) {
  if (store_) return add_history_entry(*store_, row);
  return std::unexpected(storage_unavailable(row));
}

Status StoreHistorySink::check_writable(const HistoryRow& placeholder) {
  if (store_) return probe_history_write(*store_, placeholder);
  return std::unexpected(storage_unavailable(placeholder));
}

}  // namespace tidora
