/*
 * Assembles the GTK desktop pieces: a factory that makes a fresh shell on each call, the tray
 * starter, and one shared folder picker.
 */
#include "desktop/shell/gtk_desktop.h"

#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/tray.h"

namespace tidora {

DesktopParts gtk_desktop_parts() {
  DesktopParts parts;
  parts.make_shell = [] { return make_gtk_shell(); };
  parts.start_tray = start_tray;
  parts.folder_picker = make_gtk_folder_picker();
  return parts;
}

}  // namespace tidora
