// The process that runs an operation, as the store records it beside the operation's planned row.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tidora {

// Its pid, the boot it runs in and its start (clock ticks after boot) tell it apart from any
// later process that gets the same pid, in this boot or another.
struct OperationOwner {
  std::int64_t pid = 0;
  std::string boot_id;
  std::uint64_t start_ticks = 0;
  friend bool operator==(const OperationOwner&, const OperationOwner&) = default;
};

// Whether an owner's process still runs.
using OwnerRunning = std::function<bool(const OperationOwner&)>;

}  // namespace tidora
