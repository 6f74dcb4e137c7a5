// The desktop shell on GTK 3 and WebKitGTK: the application and its event loop, the windows of
// the configuration with the embedded page, the page bridge, events to the page, and the
// platform-service calls the page may make.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "desktop/commands/folder_picker.h"
#include "desktop/shell_api.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tidora {

// Extra behaviour for test drivers; the desktop programs use the defaults.
struct GtkShellOptions {
  // Called on the main thread once a configured window and its web view exist.
  std::function<void(std::string_view label, GtkWindow* window, WebKitWebView* view)>
      on_window_created;
  // Addresses the windows may navigate to besides the embedded page.
  std::function<bool(std::string_view uri)> admit_navigation;
};

std::unique_ptr<ShellBackend> make_gtk_shell();
std::unique_ptr<ShellBackend> make_gtk_shell_with(GtkShellOptions options);

// The modal folder chooser over the active window. Main thread only.
std::shared_ptr<FolderPicker> make_gtk_folder_picker();

}  // namespace tidora
