// A history sink for tests: keeps every row, or fails every write with a given message.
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
  Result<std::int64_t> record(const HistoryRow& row) override {
    if (failure) return std::unexpected(user_error_new(ErrorCode("db_write_failed"), *failure));
    rows.push_back(row);
    return static_cast<std::int64_t>(rows.size());
  }
};

}  // namespace tidora::testing
