// One instance of the desktop program per user session: the application's name on the session
// bus belongs to the running instance, and a second start hands over to it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

typedef struct _GApplication GApplication;
typedef struct _GtkApplication GtkApplication;

namespace tidora {

struct ClaimedApplication {
  GtkApplication* app = nullptr;  // registered; owned by the caller
  // Another instance holds the name and was asked to show its window; this process starts
  // nothing.
  bool handed_over = false;
};

// Opens the display and registers the application `identifier` in the user's session. Without
// a session bus (or when the bus refuses the name for any reason but another owner) the
// application stands on its own, as every start did before. Error: no display.
std::expected<ClaimedApplication, std::string> claim_application(std::string_view identifier);

// Gives the application's name on the session bus back and returns once the bus has let it
// go, so that a new start of the program (a restart after an update) finds it free. Nothing
// without a session bus.
void release_session_name(GApplication* app);

// Takes the name back after a restart that did not happen, unless someone else took it since.
void reclaim_session_name(GApplication* app);

}  // namespace tidora
