// Starts the menu-bar indicator and its health monitor over a stand-in application whose window
// and events are lines on standard output, for the indicator's end-to-end test. Prints
// "bus <unique name>" once the indicator is up; ends on the menu's "quit".
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/json.h"
#include "desktop/shell/tray.h"
#include "support/idle_main_thread.h"

namespace tidora {
namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class PrintedEvents final : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) override {
    // Readings change every cycle; only their arrival matters here.
    if (event == "health:update") return say("event health:update");
    say("event " + std::string(event) + " " + json_dump(payload));
  }
};

// The window starts shown and focused.
class PrintedWindows final : public WindowControl {
 public:
  bool is_visible(std::string_view label) override { return label == "main" && shown_; }
  bool is_focused(std::string_view label) override { return label == "main" && shown_; }
  Status show(std::string_view label) override {
    say("show " + std::string(label));
    shown_ = true;
    return {};
  }
  Status hide(std::string_view label) override {
    say("hide " + std::string(label));
    shown_ = false;
    return {};
  }

 private:
  bool shown_ = true;
};

class CheckApp final : public ShellApp {
 public:
  EventEmitter& events() override { return events_; }
  MainThread& main_thread() override { return main_thread_; }
  WindowControl& windows() override { return windows_; }
  [[noreturn]] void exit(int status) override {
    say("exit " + std::to_string(status));
    ::_exit(status);
  }

 private:
  PrintedEvents events_;
  testing::IdleMainThread main_thread_;
  PrintedWindows windows_;
};

}  // namespace
}  // namespace tidora

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  static tidora::CheckApp app;
  const tidora::Status started = tidora::start_tray(app);
  if (!started) {
    std::fprintf(stderr, "start_tray: %s\n", started.error().message.c_str());
    return 1;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 1;
  tidora::say(std::string("bus ") + g_dbus_connection_get_unique_name(bus));
  gtk_main();
  return 0;
}
