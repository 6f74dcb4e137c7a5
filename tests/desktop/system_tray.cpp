// A system tray for the desktop tests on a virtual display, standing in for a panel's: it docks
// the icons that ask for it and prints "icons <n>" each time the number it holds changes, after
// "ready" once it owns the screen's tray. Ends on SIGTERM or SIGINT.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>

#include "support/system_tray.h"

namespace {

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("system tray: cannot open the display\n", stderr);
    return 1;
  }
  static tidora::testing::SystemTray tray;
  tray.changed = [](const tidora::testing::SystemTray& now) {
    std::printf("icons %d\n", now.shown);
    std::fflush(stdout);
  };
  tidora::testing::become_system_tray(tray);
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  std::puts("ready");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
