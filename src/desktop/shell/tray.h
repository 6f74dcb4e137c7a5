// The menu-bar icon of the desktop program: its menu, its live reading lines and the health
// monitor that keeps them current.
#pragma once

#include "core/error.h"
#include "desktop/shell_api.h"

namespace tidora {

// Builds the menu, registers the live items, shows the indicator and starts the health monitor.
// Main thread, called from the set-up step. A failure to build the menu or the indicator is
// returned before the monitor starts.
Status start_tray(ShellApp& app);

}  // namespace tidora
