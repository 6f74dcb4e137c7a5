// A history sink for tests: keeps every row, or fails every write with a given message; the
// write check fails with `unwritable` when set and counts its calls.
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
  Status check_writable(const HistoryRow&) override {
    ++checks;
    if (unwritable) return std::unexpected(user_error_new(ErrorCode("db_write_failed"), *unwritable));
    return {};
  }
};

}  // namespace tidora::testing
