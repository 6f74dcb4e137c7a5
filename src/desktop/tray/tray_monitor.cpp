/*
 * Handles the menu-bar icon's menu choices and its show/hide click, and runs the health monitor.
 * On each cycle the monitor samples the system, sends the reading as an event and rewrites the
 * icon's title, tooltip and live menu lines. health_monitor_loop drives health_monitor_cycle
 * through the caller's sleep function. Each cycle reads the monitor's own SystemInfo and writes
 * only to the views it was given.
 */
#include "desktop/tray/tray_monitor.h"

#include "core/json.h"
#include "desktop/tray/tray_texts.h"
#include "engine/system_health.h"

namespace tidora {

namespace {

// Showing fails only when there is no such window; the events then have nowhere to go.
void show_main_then_emit(ShellApp& app, std::string_view event) {
  // The event goes out only when showing the window succeeded.
  if (!app.windows().show(kMainWindow)) return;
  app.events().emit(event, Json(nullptr));
}

void set_line(Guarded<std::shared_ptr<TrayMenuItem>>& line, const std::string& text) {
  auto guard = line.lock();
  if (!guard) return;  // poisoned: this line keeps its text until a later cycle
  // An empty slot, where no item is registered, is skipped as well.
  if (**guard) (**guard)->set_text(text);
}

}  // namespace

void on_tray_menu_event(ShellApp& app, std::string_view id) {
  if (id == "open") {
    (void)app.windows().show(kMainWindow);
  } else if (id == "scan") {
    show_main_then_emit(app, "tray:scan");
  } else if (id == "optimize") {
    show_main_then_emit(app, "tray:optimize");
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_tray_toggle(ShellApp& app) {
  WindowControl& windows = app.windows();
  if (windows.is_visible(kMainWindow) && windows.is_focused(kMainWindow)) {
    (void)windows.hide(kMainWindow);
  } else {
    (void)windows.show(kMainWindow);
  }
}

void health_monitor_cycle(const HealthMonitor& monitor) {
  monitor.reader.refresh_cpu();
  monitor.reader.refresh_memory();
  const SystemHealth health = read_system_health(monitor.reader);
  monitor.events.emit("health:update", serialize_system_health(health));

  const HealthStatus status = health_status(health);
  // Labels are chosen anew on every cycle, so a language change appears on the next one. They are
  // not looked up when neither icon nor items exist, and are looked up twice when both do.
  auto labels = [&]() -> const TrayLabels& {
    std::vector<std::string> languages;
    if (monitor.preferred_languages) languages = monitor.preferred_languages();
    return tray_labels_for(languages);
  };
  if (monitor.icon != nullptr) {
    monitor.icon->set_title(tray_title(health));
    monitor.icon->set_tooltip(tray_tooltip(labels(), health));
  }
  if (monitor.items != nullptr) {
    const TrayLabels& words = labels();
    TrayInfoItems& items = *monitor.items;
    set_line(items.cpu_item, tray_reading_line(words[TrayLabel::Cpu], health.cpu_percent));
    set_line(items.mem_item, tray_reading_line(words[TrayLabel::Memory], health.memory_percent));
    set_line(items.disk_item, tray_reading_line(words[TrayLabel::Disk], health.disk_percent));
    set_line(items.health_header, tray_header(words, status));
  }
}

void health_monitor_loop(const HealthMonitor& monitor, const MonitorSleep& sleep) {
  // The first sample only sets the baseline that the first cycle's usage is measured from.
  monitor.reader.refresh_cpu();
  // Returning false here ends the loop before any cycle runs.
  if (!sleep(std::chrono::milliseconds(300))) return;
  for (;;) {
    health_monitor_cycle(monitor);
    if (!sleep(std::chrono::seconds(2))) return;
  }
}

}  // namespace tidora
