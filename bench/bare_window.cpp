// The yardstick of bench/desktop_paint.sh: a bare GTK 3 window of the desktop program's size
// whose one web view loads a small page through a custom scheme. Its web context is set up as
// the desktop program's is (web-process sandbox on, the same cache model, website data kept
// under the home), so that what the desktop program costs beyond it is its own.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/shell/renderer.h"

#include <cstring>
#include <string>

namespace {

constexpr const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title><style>"
    "html,body{margin:0;height:100%;font:13px sans-serif;background:#f5f6f8;color:#0f172a}"
    "aside{position:fixed;left:0;top:0;bottom:0;width:200px;background:#eceef2}"
    "main{margin-left:200px;padding:16px}"
    "</style></head><body><aside><p>&nbsp;Bare</p></aside><main><h1>A small page</h1>"
    "<p>Served through a custom scheme.</p></main></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

void activate(GtkApplication* app, gpointer) {
  const std::string root = std::string(g_get_user_data_dir()) + "/bare-window/WebKit";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (root + "/data").c_str(), "base-cache-directory", (root + "/cache").c_str(), nullptr);
  WebKitWebContext* context = tidora::new_web_context(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  tidora::choose_renderer(settings, tidora::has_render_node());
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 600);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
}

}  // namespace

int main() {
  // The same engine options as Tidora, set as it sets them.
  tidora::set_engine_options();
  GtkApplication* app = gtk_application_new("org.example.BareWindow", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  return g_application_run(G_APPLICATION(app), 0, nullptr);
}
