// What the menu-bar icon does: its menu choices, the show/hide toggle, and the health monitor
// that rewrites its title, tooltip and live menu lines every 2 seconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "desktop/shell_api.h"
#include "platform/system_info.h"

namespace tidora {

// A live line of the icon's menu. The shell carries the change out on the main thread and
// returns when it is done.
class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  virtual void set_text(std::string_view text) = 0;
};

// The four live lines, each behind a mutex of its own.
struct TrayInfoItems {
  Guarded<std::shared_ptr<TrayMenuItem>> health_header;
  Guarded<std::shared_ptr<TrayMenuItem>> cpu_item;
  Guarded<std::shared_ptr<TrayMenuItem>> mem_item;
  Guarded<std::shared_ptr<TrayMenuItem>> disk_item;
};

// The icon as the monitor sees it; each change is carried out on the main thread and returns
// when it is done.
class TrayIconView {
 public:
  virtual ~TrayIconView() = default;
  virtual void set_title(std::string_view title) = 0;
  virtual void set_tooltip(std::string_view tooltip) = 0;
};

// Whether the menu-bar icon shows now: a panel or a system tray holds it. The shell's icon
// registers it; without it, or while it answers false, nothing but the window leads into the
// program. Main thread.
struct TrayPresence {
  std::function<bool()> shown;
};

inline constexpr std::string_view kMainWindow = "main";

// A choice in the icon's menu: "open", "scan", "optimize", "quit"; any other id does nothing.
void on_tray_menu_event(ShellApp& app, std::string_view id);

// The click that shows or hides the window: a visible window that has the focus is hidden,
// any other is shown, unminimised and focused.
void on_tray_toggle(ShellApp& app);

struct HealthMonitor {
  SystemInfo& reader;  // the monitor's own, never the commands' reader
  EventEmitter& events;
  TrayIconView* icon = nullptr;     // none when the icon does not exist
  TrayInfoItems* items = nullptr;   // none when the live lines are not registered
  std::function<std::vector<std::string>()> preferred_languages;
};

// One cycle: refresh, read, send "health:update", write title and tooltip, then the live lines
// in the order CPU, memory, disk, header. A line whose mutex is poisoned keeps its text.
void health_monitor_cycle(const HealthMonitor& monitor);

// Waits for the given time; returning false ends the loop (only tests do that).
using MonitorSleep = std::function<bool(std::chrono::milliseconds)>;

// The monitor thread's body: a first CPU sample, 300 ms, then a cycle every 2 seconds.
void health_monitor_loop(const HealthMonitor& monitor, const MonitorSleep& sleep);

}  // namespace tidora
