// The desktop program with a control line for the smoke test: it starts exactly as `Tidora`
// does and reads one command per line on standard input, answering each with one JSON line on
// standard output:
//   window                 the main window's state: visible, mapped, size, position, uri,
//                          whether its web view takes dropped data
//   js <function body>     runs the body as an async function in the page; its result
//   close                  asks the main window to close, as the window manager's button does
//   snapshot <png path>    writes the web view's own snapshot of the visible page
//   grab <png path>        writes a picture of the whole window as the display shows it (the
//                          window's own buttons over the page included)
//   decoration-layout [<layout>]
//                          changes the desktop's window-button layout setting, as the desktop's
//                          settings service would; without a layout, back to the default
//   resize <w> <h>         asks for a window size, as a user dragging the frame would
//   press <x> <y> | release <x> <y>
//                          a primary-button press or release at that point of the page
//   title-button <name>    clicks the window's own button of that name (close, minimize,
//                          maximize) with the primary button, as the pointer would
//   present                shows the main window again
//   end-web-process        ends the page's web process
//   foreign                loads a page of another origin into the main window
//   exit                   ends the program with status 0
// It also prints {"ready":true} once the main window exists. Test use only.
// Option: --tools DIR looks for Docker and the cache tools in DIR before anywhere else, so that
// the test's fakes answer and no program of the machine is run in their place.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "core/json.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/shell/gtk_desktop.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/renderer.h"
#include "support/button_event.h"

namespace tidora {
namespace {

constexpr std::string_view kForeignPage = "http://foreign.invalid/";

GtkWindow* g_window = nullptr;
WebKitWebView* g_view = nullptr;

void answer(const Json& value) {
  std::string line = json_dump(value) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void answer_error(std::string_view text) { answer(Json{{"ok", false}, {"error", text}}); }

Json window_state() {
  Json state{{"ok", true}};
  state["visible"] = gtk_widget_get_visible(GTK_WIDGET(g_window)) == TRUE;
  state["mapped"] = gtk_widget_get_mapped(GTK_WIDGET(g_window)) == TRUE;
  int width = 0, height = 0;
  gtk_window_get_size(g_window, &width, &height);
  state["width"] = width;
  state["height"] = height;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(g_window));
      gdk && state["mapped"] == true) {
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    state["x"] = x;
    state["y"] = y;
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk),
                             &area);
    state["screen_width"] = area.width;
    state["screen_height"] = area.height;
  }
  const char* uri = webkit_web_view_get_uri(g_view);
  state["uri"] = uri ? uri : "";
  state["accepts_drops"] = gtk_drag_dest_get_target_list(GTK_WIDGET(g_view)) != nullptr;
  return state;
}

void run_js(const std::string& body) {
  webkit_web_view_call_async_javascript_function(
      g_view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (value == nullptr) {
          answer_error(error ? error->message : "script failed");
          if (error) g_error_free(error);
          return;
        }
        Json out{{"ok", true}, {"value", nullptr}};
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          if (text) out["value"] = Json::parse(text, nullptr, false);
          g_free(text);
        }
        g_object_unref(value);
        answer(out);
      },
      nullptr);
}

void take_snapshot(const std::string& path) {
  auto* target = new std::string(path);
  webkit_web_view_get_snapshot(
      g_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> path(static_cast<std::string*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (surface == nullptr) {
          answer_error(error ? error->message : "no snapshot");
          if (error) g_error_free(error);
          return;
        }
        const cairo_status_t status = cairo_surface_write_to_png(surface, path->c_str());
        Json out{{"ok", status == CAIRO_STATUS_SUCCESS}, {"path", *path}};
        out["width"] = cairo_image_surface_get_width(surface);
        out["height"] = cairo_image_surface_get_height(surface);
        cairo_surface_destroy(surface);
        answer(out);
      },
      target);
}

// Hands the web view a primary-button event as the display would.
void pointer_button(GdkEventType type, double at_x, double at_y) {
  testing::send_button_event(gtk_widget_get_window(GTK_WIDGET(g_view)), type, 1, at_x, at_y);
}

// The shown widget in `root` with both style classes "titlebutton" and `name`, or null.
GtkWidget* find_title_button(GtkWidget* root, const std::string& name) {
  GtkStyleContext* style = gtk_widget_get_style_context(root);
  if (gtk_widget_get_mapped(root) && gtk_style_context_has_class(style, "titlebutton") &&
      gtk_style_context_has_class(style, name.c_str())) {
    return root;
  }
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  struct Search {
    const std::string* name;
    GtkWidget* found = nullptr;
  } search{&name};
  gtk_container_forall(GTK_CONTAINER(root), [](GtkWidget* child, gpointer data) {
    auto* s = static_cast<Search*>(data);
    if (s->found == nullptr) s->found = find_title_button(child, *s->name);
  }, &search);
  return search.found;
}

// A press and a release in the middle of `button`, delivered to the input window GTK gave it.
bool click_button(GtkWidget* button) {
  GdkWindow* target = nullptr;
  GList* children = gdk_window_get_children(gtk_widget_get_window(button));
  for (GList* child = children; child != nullptr && target == nullptr; child = child->next) {
    gpointer owner = nullptr;
    gdk_window_get_user_data(GDK_WINDOW(child->data), &owner);
    if (owner == button) target = GDK_WINDOW(child->data);
  }
  g_list_free(children);
  if (target == nullptr) return false;
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    testing::send_button_event(target, type, 1, gdk_window_get_width(target) / 2.0,
                               gdk_window_get_height(target) / 2.0);
  }
  return true;
}

void handle(const std::string& line) {
  const std::size_t space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (command == "window") {
    answer(window_state());
  } else if (command == "js") {
    run_js(rest);
  } else if (command == "close") {
    gtk_window_close(g_window);
    answer(Json{{"ok", true}});
  } else if (command == "snapshot") {
    take_snapshot(rest);
  } else if (command == "grab") {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(g_window));
    GdkPixbuf* picture = gdk == nullptr ? nullptr
                                        : gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                                     gdk_window_get_height(gdk));
    if (picture == nullptr) {
      answer_error("the window cannot be read");
      return;
    }
    const bool saved = gdk_pixbuf_save(picture, rest.c_str(), "png", nullptr, nullptr);
    answer(Json{{"ok", saved},
                {"width", gdk_pixbuf_get_width(picture)},
                {"height", gdk_pixbuf_get_height(picture)}});
    g_object_unref(picture);
  } else if (command == "decoration-layout") {
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(g_window));
    if (rest.empty()) {
      gtk_settings_reset_property(settings, "gtk-decoration-layout");
    } else {
      g_object_set(settings, "gtk-decoration-layout", rest.c_str(), nullptr);
    }
    answer(Json{{"ok", true}});
  } else if (command == "resize") {
    int width = 0, height = 0;
    if (std::sscanf(rest.c_str(), "%d %d", &width, &height) != 2 || width <= 0 || height <= 0) {
      answer_error("resize needs a width and a height");
      return;
    }
    gtk_window_resize(g_window, width, height);
    answer(Json{{"ok", true}});
  } else if (command == "press" || command == "release") {
    double x = 0, y = 0;
    if (std::sscanf(rest.c_str(), "%lf %lf", &x, &y) != 2) {
      answer_error("press and release need a point");
      return;
    }
    pointer_button(command == "press" ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE, x, y);
    answer(Json{{"ok", true}});
  } else if (command == "title-button") {
    GtkWidget* button = find_title_button(GTK_WIDGET(g_window), rest);
    if (button == nullptr) {
      answer_error("no shown title button " + rest);
      return;
    }
    answer(Json{{"ok", click_button(button)}});
  } else if (command == "present") {
    gtk_window_present(g_window);
    answer(Json{{"ok", true}});
  } else if (command == "end-web-process") {
    webkit_web_view_terminate_web_process(g_view);
    answer(Json{{"ok", true}});
  } else if (command == "foreign") {
    webkit_web_view_load_html(g_view, "<!doctype html><title>foreign</title><p>foreign page</p>",
                              std::string(kForeignPage).c_str());
    answer(Json{{"ok", true}});
  } else if (command == "exit") {
    std::fflush(nullptr);
    _exit(0);
  } else {
    answer_error("unknown command: " + command);
  }
}

void watch_stdin() {
  GIOChannel* channel = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(
      channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel* source, GIOCondition, gpointer) -> gboolean {
        gchar* text = nullptr;
        gsize length = 0;
        const GIOStatus status = g_io_channel_read_line(source, &text, &length, nullptr, nullptr);
        if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
          // The test is gone; so is the program.
          std::fflush(nullptr);
          _exit(0);
        }
        if (text != nullptr) {
          std::string line(text, length);
          g_free(text);
          while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
          if (!line.empty()) handle(line);
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  g_io_channel_unref(channel);
}

}  // namespace
}  // namespace tidora

int main(int argc, char** argv) {
  using namespace tidora;
  set_engine_options();  // as the program does
  declare_desktop_program();
  GtkShellOptions options;
  options.on_window_created = [](std::string_view label, GtkWindow* window, WebKitWebView* view) {
    if (label != "main") return;
    g_window = window;
    g_view = view;
    watch_stdin();
    answer(Json{{"ready", true}});
  };
  options.admit_navigation = [](std::string_view uri) { return uri == kForeignPage; };
  char* args[] = {argv[0], nullptr};
  DesktopParts parts = gtk_desktop_parts();
  parts.make_shell = [options] { return make_gtk_shell_with(options); };
  if (argc == 3 && std::string_view(argv[1]) == "--tools") parts.commands = command_env_with_tools(argv[2]);
  run(1, args, std::move(parts));
  return 0;
}
