// The two plans that end processes: selected processes, and applications force-terminated as a
// whole. Both run on the blocking channel, never on the async executor.
#pragma once

#include <vector>

#include "engine/process/process_types.h"

namespace tidora {

struct ProcessPlan {
  std::vector<ProcessTarget> targets;  // in key order
  bool force = false;                  // mode "force" rather than "graceful"
};

struct AppTerminatePlan {
  std::vector<AppTerminationEntry> apps;  // in key order
  bool force = true;                      // applications are only ever force-terminated here
};

}  // namespace tidora
