// A planned operation waiting in the registry for its one execution.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tidora {

// The resolved content of an operation, one variant per kind; defined by the planner.
struct OperationPlan;

struct PreparedOperation {
  std::string owner;  // never empty
  // The snapshots the plan came from; removing one of them drops the operation.
  std::vector<std::string> snapshot_ids;
  std::shared_ptr<const OperationPlan> plan;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;  // created_at_ms + 600000, saturating
};

}  // namespace tidora
