// The managed state of the desktop application: the store connection, the shared
// system-information reader and the snapshot registry, each behind a mutex of its own.
#pragma once

#include <chrono>
#include <memory>

#include "core/guarded.h"
#include "core/store.h"
#include "engine/process/process_scan.h"
#include "engine/operation/snapshot_registry.h"

namespace tidora {

using SharedSystemReader = std::shared_ptr<Guarded<SystemReader>>;

// Lock order wherever more than one part is needed: system, then registry, then db. No part is
// locked while an operation executes, a cache scan runs or a child process runs.
struct AppState {
  SharedDatabase db;
  SharedSystemReader system;
  Guarded<SnapshotRegistry> registry;

  AppState(SharedDatabase db, SharedSystemReader system, SnapshotRegistry registry)
      : db(std::move(db)), system(std::move(system)), registry(std::move(registry)) {}
};

// A reader with everything it knows (process table, CPU, memory) refreshed once.
SharedSystemReader new_shared_system_reader();

// The state of the set-up step: a further handle to `db`, a freshly refreshed reader and an
// empty registry.
std::shared_ptr<AppState> create_app_state(SharedDatabase db);

}  // namespace tidora
