// A process table whose rows the test writes.
#pragma once

#include <utility>
#include <vector>

#include "platform/process_table.h"

namespace tidora::testing {

class FakeProcessTable final : public ProcessTable {
 public:
  FakeProcessTable() = default;
  explicit FakeProcessTable(std::vector<ProcessInfo> rows) : next_(std::move(rows)) {}

  // Rows that the next refresh publishes (and every refresh after it until changed).
  void set_rows(std::vector<ProcessInfo> rows) { next_ = std::move(rows); }
  int refresh_count() const { return refreshes_; }

  void refresh() override {
    current_ = next_;
    ++refreshes_;
  }
  const std::vector<ProcessInfo>& processes() const override { return current_; }

 private:
  std::vector<ProcessInfo> next_;
  std::vector<ProcessInfo> current_;
  int refreshes_ = 0;
};

}  // namespace tidora::testing
