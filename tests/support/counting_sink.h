// A history sink for tests: keeps every row, or fails every write with a given message; a begin
// fails with `unwritable` when set and counts its calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/history_sink.h"

namespace tidora::testing {

struct CountingSink : HistorySink {
  std::vector<HistoryRow> rows;
  std::optional<std::string> failure;
  std::optional<std::string> unwritable;
  int checks = 0;
  Result<std::int64_t> record(const HistoryRow& row) override {
    if (failure) return std::unexpected(user_error_new(ErrorCode("db_write_failed"), *failure));
    rows.push_back(row);
    return static_cast<std::int64_t>(rows.size());
  }
  // A begun row is kept as planned until completed; `checks` counts the begins.
  Result<std::int64_t> begin(const HistoryRow& planned, const HistoryRow&) override {
    ++checks;
    if (unwritable) return std::unexpected(user_error_new(ErrorCode("db_write_failed"), *unwritable));
    rows.push_back(planned);
    return static_cast<std::int64_t>(rows.size());
  }
  Status complete(std::int64_t id, const HistoryRow& row) override {
    if (failure) return std::unexpected(user_error_new(ErrorCode("db_write_failed"), *failure));
    if (id < 1 || static_cast<std::size_t>(id) > rows.size()) {
      return std::unexpected(user_error_new(ErrorCode("db_write_failed"), "no such row"));
    }
    rows[static_cast<std::size_t>(id) - 1] = row;
    return {};
  }
};

}  // namespace tidora::testing
