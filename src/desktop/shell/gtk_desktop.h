// What both desktop programs hand the start-up: the GTK shell, the menu-bar icon and the folder
// picker. Made beside the shell itself, in gtk_shell.cpp.
#pragma once

#include "desktop/start/desktop_run.h"

namespace tidora {

DesktopParts gtk_desktop_parts();

}  // namespace tidora
