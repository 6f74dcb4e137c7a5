// The menu-bar icon's stand-in for a missing panel host, in a session of the test's own: a
// virtual display, a session bus on which no panel host runs, and the test itself as the system
// tray that docks the stand-in.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/tray.h"
#include "desktop/tray/tray_icon.h"
#include "support/button_event.h"
#include "support/fresh_process.h"
#include "support/idle_main_thread.h"
#include "support/spawned_child.h"
#include "support/test_env.h"

// Last: Xlib's macros would rename names of ours and of the test framework.
#include "support/system_tray.h"

namespace tidora {
namespace {

using testing::IdleMainThread;
using testing::ScopedEnv;
using testing::SpawnedChild;
using testing::SystemTray;
using testing::become_system_tray;
using testing::TempDir;

// --- the session ---

// Ends a child politely, so that the display server takes its lock file away with it.
void stop(std::optional<SpawnedChild>& child) {
  if (!child) return;
  ::kill(child->pid(), SIGTERM);
  (void)child->wait_for_zombie();
  child.reset();
}

// A virtual display and a session bus of the test's own, named in the environment while it lives.
class Session {
 public:
  explicit Session(const TempDir& temp) {
    int fds[2];
    if (::pipe(fds) != 0) return;  // the write end stays open across exec for the display server
    xvfb_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                           "-screen", "0", "640x480x24"});
    ::close(fds[1]);
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&ready, 1, 30'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;

    const std::filesystem::path socket = temp / "bus";
    bus_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                          "--address=unix:path=" + socket.string()});
    for (int i = 0; i < 3000 && !std::filesystem::exists(socket); ++i) ::usleep(10'000);
    if (!std::filesystem::exists(socket)) return;
    display_.emplace("DISPLAY", ":" + number);
    address_.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
    ready_ = true;
  }
  ~Session() {
    address_.reset();
    display_.reset();
    stop(bus_);
    stop(xvfb_);
  }
  bool ready() const { return ready_; }

 private:
  std::optional<SpawnedChild> xvfb_;
  std::optional<SpawnedChild> bus_;
  std::optional<ScopedEnv> display_;
  std::optional<ScopedEnv> address_;
  bool ready_ = false;
};

// --- a stand-in application ---

class NoEvents final : public EventEmitter {
 public:
  void emit(std::string_view, const Json&) override {}
};

// The main window starts shown and focused; every change is written down.
class RecordedWindows final : public WindowControl {
 public:
  bool is_visible(std::string_view label) override { return label == "main" && shown_; }
  bool is_focused(std::string_view label) override { return label == "main" && shown_; }
  Status show(std::string_view label) override {
    changes.push_back("show " + std::string(label));
    shown_ = true;
    return {};
  }
  Status hide(std::string_view label) override {
    changes.push_back("hide " + std::string(label));
    shown_ = false;
    return {};
  }
  std::vector<std::string> changes;

 private:
  bool shown_ = true;
};

class TestApp final : public ShellApp {
 public:
  EventEmitter& events() override { return events_; }
  MainThread& main_thread() override { return main_thread_; }
  WindowControl& windows() override { return windows_; }
  [[noreturn]] void exit(int status) override { std::_Exit(status); }
  RecordedWindows windows_;

 private:
  NoEvents events_;
  IdleMainThread main_thread_;
};

// --- looking on ---

// Runs the main loop until `done` holds; false when it does not within half a minute.
bool run_until(const std::function<bool()>& done) {
  const gint64 end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5'000);
  }
  return true;
}

// Lets whatever is already queued run.
void run_pending() {
  for (int i = 0; i < 50; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2'000);
  }
}

// The stand-in as the display shows it: GTK's tray icon window, holding the image.
GtkWidget* stand_in_window() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (std::string_view(G_OBJECT_TYPE_NAME(item->data)) == "GtkTrayIcon") found = GTK_WIDGET(item->data);
  }
  g_list_free(windows);
  return found;
}

GtkImage* stand_in_image(GtkWidget* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  return child != nullptr && GTK_IS_IMAGE(child) ? GTK_IMAGE(child) : nullptr;
}

bool menu_shown() {
  bool shown = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) shown = true;
  }
  g_list_free(windows);
  return shown;
}

void press(GtkWidget* widget, guint button) {
  testing::send_button_event(gtk_widget_get_window(widget), GDK_BUTTON_PRESS, button, 2, 2);
}

// Whether the icon theme opened the watched folder (one on its search path) since last asked:
// GTK reads every folder of the path the moment anything is looked up in the theme.
bool theme_read(int watch) {
  bool opened = false;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_OPEN) != 0) opened = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return opened;
}

std::vector<std::string> theme_search_path() {
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &count);
  std::vector<std::string> folders(path, path + count);
  g_strfreev(path);
  return folders;
}

bool holds(const std::string& folder, const std::string& file) {
  return std::filesystem::is_regular_file(std::filesystem::path(folder) / file);
}

// What a tray appearing after the start, or being there before it, sees of the stand-in. Empty
// when all is well.
std::string stand_in_problem(bool tray_first) {
  const std::string icons = std::string(g_getenv("XDG_DATA_HOME")) + "/icons";
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, icons.c_str(), IN_OPEN) < 0) return "cannot watch " + icons;
  if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";

  static TestApp app;
  static SystemTray tray;
  if (tray_first) become_system_tray(tray);
  const Status started = start_tray(app);
  if (!started) return "start_tray: " + started.error().message;
  if (!run_until([] { return stand_in_window() != nullptr; })) return "no stand-in without a panel host";
  GtkWidget* window = stand_in_window();
  GtkImage* image = stand_in_image(window);
  if (image == nullptr) return "the stand-in holds no image widget";

  if (!tray_first) {
    run_pending();
    if (gtk_image_get_storage_type(image) != GTK_IMAGE_EMPTY) return "the stand-in has an image before a tray shows it";
    if (theme_read(watch)) return "the icon theme was read before a tray showed the stand-in";
    for (const std::string& folder : theme_search_path()) {
      if (holds(folder, std::string(kTrayIconName) + ".svg")) return "the icon's folder is on the search path already";
    }
    become_system_tray(tray);
  }

  if (!run_until([&] { return tray.docked > 0 && gtk_image_get_storage_type(image) != GTK_IMAGE_EMPTY; })) {
    return tray.docked > 0 ? "the docked stand-in was never drawn" : "the stand-in never asked the tray to dock it";
  }
  // The drawn icon's folder, then the SVG's, now end the search path, and GTK picks the drawn one.
  const std::vector<std::string> path = theme_search_path();
  if (path.size() < 2 || !holds(path[path.size() - 2], std::string(kTrayIconName) + ".symbolic.png") ||
      !holds(path.back(), std::string(kTrayIconName) + ".svg")) {
    return "the icon's folders do not end the search path";
  }
  // The status icon draws the named icon into a picture of the tray's size: the same shape as
  // our icon looked up by its name at that size.
  cairo_surface_t* shown = nullptr;
  g_object_get(image, "surface", &shown, nullptr);
  if (shown == nullptr || cairo_surface_get_type(shown) != CAIRO_SURFACE_TYPE_IMAGE) return "the stand-in shows no picture";
  const int size = cairo_image_surface_get_width(shown);
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), std::string(kTrayIconName).c_str(), size,
                                                 GTK_ICON_LOOKUP_FORCE_SIZE);
  const std::string file = info != nullptr ? gtk_icon_info_get_filename(info) : "";
  const GdkRGBA black{0, 0, 0, 1};
  GdkPixbuf* expected = info != nullptr ? gtk_icon_info_load_symbolic(info, &black, nullptr, nullptr, nullptr, nullptr, nullptr) : nullptr;
  if (info != nullptr) g_object_unref(info);
  if (!file.starts_with(path[path.size() - 2]) || expected == nullptr) return "the tray would draw " + file;
  const bool same_size = gdk_pixbuf_get_width(expected) == size && cairo_image_surface_get_height(shown) == size;
  long covered = 0, differs = 0;
  cairo_surface_flush(shown);
  for (int y = 0; same_size && y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const int a = cairo_image_surface_get_data(shown)[y * cairo_image_surface_get_stride(shown) + x * 4 + 3];
      const int b = gdk_pixbuf_get_pixels(expected)[y * gdk_pixbuf_get_rowstride(expected) + x * 4 + 3];
      covered += b;
      differs += std::abs(a - b);
    }
  }
  g_object_unref(expected);
  cairo_surface_destroy(shown);
  if (!same_size || covered < 255L * size * size / 8 || differs > covered / 20) {
    return "the stand-in does not show the icon (" + std::to_string(size) + " px, coverage " + std::to_string(covered) +
           ", difference " + std::to_string(differs) + ")";
  }
  if (!theme_read(watch)) return "the watch missed the icon theme being read";

  // A left click hides the shown window and the next shows it; a right click opens the menu.
  std::vector<std::string>& changes = app.windows_.changes;
  press(window, 1);
  press(window, 1);
  if (changes != std::vector<std::string>{"hide main", "show main"}) {
    std::string seen;
    for (const std::string& change : changes) seen += " [" + change + "]";
    return "two left clicks made" + (seen.empty() ? std::string(" no change") : seen);
  }
  if (menu_shown()) return "a menu is shown before the right click";
  press(window, 3);
  if (!run_until(menu_shown)) return "the right click shows no menu";
  if (changes.size() != 2) return "the right click changed the window";
  return "";
}

std::string stand_in_problem_tray_later() { return stand_in_problem(false); }
std::string stand_in_problem_tray_first() { return stand_in_problem(true); }

// Folders and a session of the test's own. The fresh process runs the test again from its start
// and inherits all of it, so it sets up nothing itself.
class TrayStandInTest : public ::testing::Test {
 protected:
  struct Own {
    Own() {
      for (const char* folder : {"home", "data/icons", "tmp"}) std::filesystem::create_directories(temp / folder);
    }
    TempDir temp;
    ScopedEnv home{"HOME", (temp / "home").string()};
    ScopedEnv data{"XDG_DATA_HOME", (temp / "data").string()};
    ScopedEnv tmpdir{"TMPDIR", (temp / "tmp").string()};
    ScopedEnv backend{"GDK_BACKEND", "x11"};
    ScopedEnv accessibility{"NO_AT_BRIDGE", "1"};
    Session session{temp};
  };

  void SetUp() override {
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    own_.emplace();
    ASSERT_TRUE(own_->session.ready()) << "no virtual display or session bus";
  }

  std::optional<Own> own_;
};

// Fresh processes: the toolkit starts once per process, and the icon theme must be untouched.
TEST_F(TrayStandInTest, DrawsItsIconOnlyOnceATrayAppearsAndAnswersClicks) {
  testing::expect_nothing_wrong_in_fresh_process(stand_in_problem_tray_later);
}

TEST_F(TrayStandInTest, ATrayAlreadyThereShowsTheIcon) {
  testing::expect_nothing_wrong_in_fresh_process(stand_in_problem_tray_first);
}

}  // namespace
}  // namespace tidora
