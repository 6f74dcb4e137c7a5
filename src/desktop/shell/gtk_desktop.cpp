#include "desktop/shell/gtk_desktop.h"

#include "desktop/shell/gtk_shell.h"

namespace tidora {

DesktopParts gtk_desktop_parts() {
  DesktopParts parts;
  parts.make_shell = [] { return make_gtk_shell(); };
  parts.folder_picker = make_gtk_folder_picker();
  return parts;
}

}  // namespace tidora
