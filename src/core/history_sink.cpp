/*
 * Sends each history write to the open store; without one, it refuses the write with a
 * history_storage_unavailable error whose message and params name the row's operation and target.
 */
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

Result<std::int64_t> StoreHistorySink::begin(const HistoryRow& planned, const HistoryRow& room) {
  if (store_) return begin_history_entry(*store_, planned, room, owner_);
  // A refused begin names the row given as room, not the planned one.
  return std::unexpected(storage_unavailable(room));
}

Status StoreHistorySink::complete(std::int64_t id, const HistoryRow& row) {
  if (store_) return complete_history_entry(*store_, id, row);
  return std::unexpected(storage_unavailable(row));
}

}  // namespace tidora
