// The window's own buttons over the page's top corners (the overlay title-bar style).
#pragma once

#include <string_view>

#include "desktop/page/window_buttons.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkOverlay GtkOverlay;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace tidora {

// Adds the buttons to `overlay`, each side where the desktop's layout setting puts it and in
// the theme's style, and keeps them in step with that setting. The room they take reaches the
// pages of `content` that match `page_pattern` as window_controls_css. Main thread.
void add_window_buttons(GtkWindow* window, GtkOverlay* overlay, WebKitUserContentManager* content,
                        const WindowButtonsAllowed& allowed, std::string_view page_pattern);

}  // namespace tidora
