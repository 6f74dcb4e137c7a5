#include "desktop/app_state.h"

#include <utility>

#include "desktop/state_registry.h"

namespace tidora {

StateRegistry& app_states() {
  // Never destroyed: command tasks may still look state up while the process exits.
  static auto* registry = new StateRegistry();
  return *registry;
}

SharedSystemReader new_shared_system_reader() {
  SystemReader reader = new_system_reader();
  // The Processes and Applications pages refresh every 5 s each, hidden or shown, on one beat:
  // a list asked for while the other's reading is under way takes that reading.
  reader.share.enabled = true;
  reader.processes->refresh();
  reader.system->refresh_cpu();
  reader.system->refresh_memory();
  return std::make_shared<Guarded<SystemReader>>(std::move(reader));
}

std::shared_ptr<AppState> create_app_state(SharedDatabase db) {
  return std::make_shared<AppState>(std::move(db), new_shared_system_reader(), new_snapshot_registry());
}

}  // namespace tidora
