/*
 * Maps each scheduler state to the key the user interface shows for it, and looks a pid up among
 * the processes of a table's latest refresh.
 */
#include "platform/process_table.h"

namespace tidora {

// Unknown and any value outside the listed enumerators fall out of the switch to the shared
// "unknown" key.
std::string_view process_status_key(ProcessState state) {
  switch (state) {
    case ProcessState::Idle: return "process.status.idle";
    case ProcessState::Run: return "process.status.run";
    case ProcessState::Sleep: return "process.status.sleep";
    case ProcessState::Stop: return "process.status.stop";
    case ProcessState::Zombie: return "process.status.zombie";
    case ProcessState::Tracing: return "process.status.tracing";
    case ProcessState::Dead: return "process.status.dead";
    case ProcessState::Wakekill: return "process.status.wakekill";
    case ProcessState::Waking: return "process.status.waking";
    case ProcessState::Parked: return "process.status.parked";
    case ProcessState::LockBlocked: return "process.status.lockBlocked";
    case ProcessState::UninterruptibleDiskSleep: return "process.status.diskSleep";
    case ProcessState::Unknown: break;
  }
  return "process.status.unknown";
}

// A linear scan over processes(). The first entry with the pid wins. The pointer refers into the
// vector processes() returns, so it is only usable while that vector's contents stay.
const ProcessInfo* ProcessTable::find(std::uint32_t pid) const {
  for (const auto& p : processes()) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

}  // namespace tidora
