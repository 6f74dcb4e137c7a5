#include "desktop/shell/gtk_shell.h"

#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/home.h"
#include "core/json.h"
#include "core/random_id.h"
#include "desktop/app_config.h"
#include "desktop/assets.h"
#include "desktop/log_line.h"
#include "desktop/page/event_stream.h"
#include "desktop/page/page_bridge.h"
#include "desktop/page/page_scheme.h"
#include "desktop/services/program_restart.h"
#include "desktop/services/service_router.h"
#include "desktop/shell/gtk_desktop.h"
#include "desktop/shell/renderer.h"
#include "desktop/shell/services.h"
#include "desktop/shell/session_instance.h"
#include "desktop/shell/title_buttons.h"
#include "desktop/shell/tray.h"
#include "desktop/shell/window_icon.h"

namespace tidora {
namespace {

[[noreturn]] void fatal(std::string_view text, int status) {
  log_line(text);
  std::fflush(nullptr);
  _exit(status);
}

// The pointer press a window move starts from.
struct Press {
  guint button = 0;
  double x_root = 0;
  double y_root = 0;
  guint32 time = 0;
};

// The platform services the page may call, over this machine's notifications, opener,
// restart, start at login and updater. `registered` lists the services start-up registered.
std::unique_ptr<PluginRouter> make_plugin_router(const AppConfig& config, std::vector<ShellService> registered,
                                                 ShellApp& app, GApplication* instance) {
  PlatformServices services;
  services.notify = [name = config.product_name](const std::string& title, const std::string& body) {
    return show_notification(name, title, body);
  };
  services.open_url = open_in_default_app;
  std::expected<ProgramStart, std::string> start = this_program_start();
  if (start) {
    services.restart = [start = *start, instance] {
      // The new start must find the session's name free, or it would hand over to this
      // process, which is about to be replaced.
      release_session_name(instance);
      ServiceResult restarted = restart_program(start);
      reclaim_session_name(instance);
      return restarted;
    };
    // The package is the desktop program: any other program running this shell has nothing it
    // may replace. tidora-cli never does: it hands its process to Tidora before the shell starts.
    std::filesystem::path target;
    if (start->program.filename() == config.product_name) target = start->program;
    services.updater = std::make_shared<Updater>(updater_options(config, target));
  }
  services.exit = [&app](int status) {
    (void)app.main_thread().post([&app, status] { app.exit(status); });
  };
  if (auto autostart = Autostart::for_current_user(config.product_name)) {
    services.autostart = std::make_shared<Autostart>(std::move(*autostart));
  }
  return make_service_router(config, std::move(registered), std::move(services));
}

struct PageWindow;

class GtkShell final : public ShellBackend,
                       public ShellApp,
                       public EventEmitter,
                       public WindowControl,
                       public MainThread {
 public:
  explicit GtkShell(GtkShellOptions options) : options_(std::move(options)) {}

  // ShellBackend
  std::expected<InstanceRole, std::string> claim_instance(std::string_view identifier) override;
  void add_service(ShellService service) override { services_.push_back(service); }
  std::expected<void, std::string> run(ShellHooks hooks, const AppConfig& config) override;

  // ShellApp
  EventEmitter& events() override { return *this; }
  MainThread& main_thread() override { return *this; }
  WindowControl& windows() override { return *this; }
  [[noreturn]] void exit(int status) override {
    std::fflush(nullptr);
    // Worker threads may still be running; static destructors must not run under them.
    _exit(status);
  }

  // EventEmitter
  void emit(std::string_view event, const Json& payload) override;

  // WindowControl
  bool is_visible(std::string_view label) override;
  bool is_focused(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;

  // MainThread
  std::expected<void, std::string> post(Job job) override;

  // Sends `message` to window `label` while it still shows document `generation`; from any
  // thread.
  void deliver(std::string label, std::uint64_t generation, std::string message);

  // Signal handlers.
  void activate();
  void handle_call(PageWindow& window, std::int64_t call,
                   std::expected<PageMessage, std::string> message);
  bool decide_policy(PageWindow& window, WebKitPolicyDecision* decision,
                     WebKitPolicyDecisionType type);
  void serve(WebKitURISchemeRequest* request);
  void serve_bridge(WebKitURISchemeRequest* request);
  void page_committed(PageWindow& window);
  void web_process_ended(PageWindow& window, WebKitWebProcessTerminationReason reason);
  bool close_requested(PageWindow& window);
  void forget(PageWindow& window);

 private:
  void build_context();
  void create_window(const WindowConfig& config);
  void open_window(PageWindow& page, const WindowConfig& config);
  bool add_title_bar(PageWindow& page, const WindowConfig& config);
  void add_web_view(PageWindow& page);
  void connect_page_signals(PageWindow& page);
  PageWindow* find(std::string_view label);
  PageWindow* find(WebKitWebView* view);
  void open_event_stream(PageWindow& window, WebKitURISchemeRequest* request);
  Responder responder(const PageWindow& window, std::int64_t call);
  CallbackChannel callbacks_of(const PageWindow& window);
  void start_dragging(PageWindow& window, Responder respond);
  bool admits(std::string_view uri) const {
    return is_own_page(uri) || (options_.admit_navigation && options_.admit_navigation(uri));
  }

  GtkShellOptions options_;
  std::vector<ShellService> services_;
  ShellHooks hooks_;
  const AppConfig* config_ = nullptr;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<PluginRouter> router_;
  std::vector<std::unique_ptr<PageWindow>> windows_;
  bool activated_ = false;
};

struct PageWindow {
  GtkShell* shell = nullptr;
  std::string label;
  std::string start_uri;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  EventSubscriptions subscriptions;
  // Counts the documents the window has shown, so that late callbacks of a page that is gone
  // are not handed to its successor.
  std::uint64_t generation = 0;
  std::optional<Press> press;

  std::string uri() const {
    const char* u = webkit_web_view_get_uri(view);
    return u ? u : "";
  }
  // Answers and callbacks on their way to the page, and the watch that writes them once the
  // stream takes more.
  EventStream stream;
  guint stream_watch = 0;

  ~PageWindow() { stop_watch(); }
  // A document has one stream: a new one (the page reconnecting) replaces the old.
  void open_stream(int fd) {
    stop_watch();
    stream.attach(fd);
    pump();
  }
  // A new document: what was on its way to the old one is not for it.
  void drop_stream() {
    stop_watch();
    stream.reset();
  }
  void send(std::string message) {
    // Only to a document whose bridge has opened its stream: it has the bridge to take the
    // hand-over. A document that goes meanwhile takes both the hand-over and its marker with it.
    if (message.size() >= kHandOverBytes && stream.fd() >= 0) {
      if (auto token = random_id()) {
        hand_over(*token, std::move(message));
        message = hand_over_marker(*token);
      }
    }
    if (!stream.push(stream_frame(message))) {
      log_line("the page takes no messages: one was dropped");
      return;
    }
    pump();
  }
  void hand_over(const std::string& token, std::string message);
  // Writes what the stream takes now, and watches it while it takes no more.
  void pump() {
    if (stream.flush() != EventStream::Flush::Blocked) {
      stop_watch();
      return;
    }
    if (stream_watch != 0) return;
    stream_watch = g_unix_fd_add(
        stream.fd(), G_IO_OUT,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* page = static_cast<PageWindow*>(data);
          page->stream_watch = 0;
          page->pump();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  void stop_watch() {
    if (stream_watch != 0) g_source_remove(std::exchange(stream_watch, 0));
  }
};

// Answers a page call once, over the event stream of the document that made it; a call dropped
// without an answer is rejected rather than left hanging in the page.
class PendingReply {
 public:
  PendingReply(GtkShell* shell, std::string label, std::uint64_t generation, std::int64_t call)
      : shell_(shell), label_(std::move(label)), generation_(generation), call_(call) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (!sent_) send(reply_text("the call ended without an answer"));
  }

  void send(Reply reply) {
    if (std::exchange(sent_, true)) return;
    shell_->deliver(label_, generation_, reply_message(call_, reply));
  }

 private:
  GtkShell* shell_;
  std::string label_;
  std::uint64_t generation_;
  std::int64_t call_;
  bool sent_ = false;
};

std::expected<void, std::string> GtkShell::post(Job job) {
  auto* heap = new Job(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<Job*>(data); });
  return {};
}

void GtkShell::emit(std::string_view event, const Json& payload) {
  post([this, name = std::string(event), payload = Json(payload)] {
    for (const auto& window : windows_) {
      if (!is_own_page(window->uri())) continue;
      for (const auto& receiver : window->subscriptions.receivers(name)) {
        window->send(callback_message(receiver.handler,
                                      EventSubscriptions::message(name, receiver.event_id, payload)));
      }
    }
  });
}

void GtkShell::deliver(std::string label, std::uint64_t generation, std::string message) {
  // The web view's objects belong to the main thread.
  (void)post([this, label = std::move(label), generation, message = std::move(message)]() mutable {
    PageWindow* window = find(label);
    if (window != nullptr && window->generation == generation && is_own_page(window->uri())) {
      window->send(std::move(message));
    }
  });
}

void PageWindow::hand_over(const std::string& token, std::string message) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "token", g_variant_new_string(token.c_str()));
  // The text as it is, with its closing NUL, kept alive for as long as the value lives. As an
  // argument it reaches the page as a string at once; written into the script as a literal, the
  // page would first have to read it as script (half as much again of the web process's time).
  auto* text = new std::string(std::move(message));
  g_variant_dict_insert_value(&args, "text",
                              g_variant_new_from_data(G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, FALSE,
                                                      [](gpointer data) { delete static_cast<std::string*>(data); },
                                                      text));
  const std::string_view body = hand_over_script();
  // No result is asked for: the stream's marker decides when and whether the page acts on it.
  webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()),
                                                 g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

PageWindow* GtkShell::find(std::string_view label) {
  for (const auto& window : windows_) {
    if (window->label == label) return window.get();
  }
  return nullptr;
}

PageWindow* GtkShell::find(WebKitWebView* view) {
  for (const auto& window : windows_) {
    if (window->view == view) return window.get();
  }
  return nullptr;
}

bool GtkShell::is_visible(std::string_view label) {
  PageWindow* window = find(label);
  return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window->window));
}

bool GtkShell::is_focused(std::string_view label) {
  PageWindow* window = find(label);
  return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window->window)) &&
         gtk_window_is_active(window->window);
}

Status GtkShell::show(std::string_view label) {
  PageWindow* window = find(label);
  if (window == nullptr) {
    return std::unexpected(
        user_error_new(codes::kInternal, fmt::format("window not found: {}", label)));
  }
  gtk_widget_show(GTK_WIDGET(window->window));
  gtk_window_deiconify(window->window);
  gtk_window_present(window->window);
  return {};
}

Status GtkShell::hide(std::string_view label) {
  PageWindow* window = find(label);
  if (window == nullptr) {
    return std::unexpected(
        user_error_new(codes::kInternal, fmt::format("window not found: {}", label)));
  }
  gtk_widget_hide(GTK_WIDGET(window->window));
  return {};
}

std::expected<InstanceRole, std::string> GtkShell::claim_instance(std::string_view identifier) {
  auto claimed = claim_application(identifier);
  if (!claimed) return std::unexpected(claimed.error());
  app_ = claimed->app;
  return claimed->handed_over ? InstanceRole::HandedOver : InstanceRole::First;
}

std::expected<void, std::string> GtkShell::run(ShellHooks hooks, const AppConfig& config) {
  if (app_ == nullptr) return std::unexpected("the application was not claimed");
  hooks_ = std::move(hooks);
  config_ = &config;
  router_ = make_plugin_router(config, services_, *this, G_APPLICATION(app_));
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                     static_cast<GtkShell*>(self)->activate();
                   }),
                   this);
  const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  exit(status);
}

void GtkShell::activate() {
  // Later activations come from other starts of the program in this session.
  if (activated_) {
    if (hooks_.on_another_start) hooks_.on_another_start();
    return;
  }
  activated_ = true;
  // Hidden windows keep the application; "quit" ends it, and so does closing the window where
  // no menu-bar icon shows.
  g_application_hold(G_APPLICATION(app_));
  build_context();
  if (hooks_.setup) {
    if (Status status = hooks_.setup(*this); !status) {
      fatal(fmt::format("Failed to setup app: {}", status.error().message), 101);
    }
  }
  for (const WindowConfig& window : config_->windows) create_window(window);
}

void GtkShell::build_context() {
  WebKitWebsiteDataManager* data = nullptr;
  // Local storage keeps the page's preferences, so it lives in a fixed folder.
  if (std::optional<std::string> base = user_data_dir()) {
    const std::string root = fmt::format("{}/{}/WebKit", *base, config_->identifier);
    data =
        webkit_website_data_manager_new("base-data-directory", (root + "/data").c_str(),
                                        "base-cache-directory", (root + "/cache").c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_ = new_web_context(data);
  g_object_unref(data);
  // The page and the bridge: each origin is secure and may be reached from the other.
  const auto add_scheme = [this](std::string_view name, void (GtkShell::*handler)(WebKitURISchemeRequest*)) {
    const std::string scheme(name);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    using Route = std::pair<GtkShell*, void (GtkShell::*)(WebKitURISchemeRequest*)>;
    webkit_web_context_register_uri_scheme(
        context_, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          auto* route = static_cast<Route*>(data);
          (route->first->*route->second)(request);
        },
        new Route(this, handler), [](gpointer data) { delete static_cast<Route*>(data); });
  };
  add_scheme(kPageScheme, &GtkShell::serve);
  add_scheme(kBridgeScheme, &GtkShell::serve_bridge);
}

namespace {

// Answers a request of either scheme with `head` (the body in it is ignored) and `body`: `size`
// bytes, or -1 for a body that lasts as long as the document reads it.
void finish_request(WebKitURISchemeRequest* request, const PageResponse& head, GInputStream* body,
                    gint64 size) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(head.status), head.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, head.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : head.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Answers a request with `response`, its body included.
void finish_request(WebKitURISchemeRequest* request, const PageResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_request(request, response, stream, static_cast<gint64>(response.body.size()));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const AssetStore& assets = config_->assets ? *config_->assets : AssetStore::embedded();
  finish_request(request, serve_page_request(assets, uri ? uri : "", config_->csp));
}

namespace {

// A bridge answer: the page's origin may read it, and nothing keeps it.
PageResponse bridge_response(int status, std::string reason, std::string body,
                             std::string mime_type = "application/json") {
  return PageResponse{status,
                      std::move(reason),
                      std::move(mime_type),
                      {{"Access-Control-Allow-Origin", std::string(kPageOrigin)}, {"Cache-Control", "no-store"}},
                      std::move(body)};
}

void refuse_bridge_request(WebKitURISchemeRequest* request, int status, const char* reason,
                           std::string_view why) {
  log_line(why);
  finish_request(request, bridge_response(status, reason, refusal_body(why)));
}

// The body of a call, up to kMaxCallBytes; none when it is larger or cannot be read.
std::optional<std::string> call_body(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  std::string text;
  if (body == nullptr) return text;
  char buffer[16384];
  bool ok = true;
  while (true) {
    const gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxCallBytes) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(body);
  if (!ok) return std::nullopt;
  return text;
}

}  // namespace

void GtkShell::serve_bridge(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  auto asked = read_bridge_request(uri ? uri : "", method ? method : "");
  if (!asked) {
    refuse_bridge_request(request, 400, "Bad Request", asked.error());
    return;
  }
  PageWindow* page = find(webkit_uri_scheme_request_get_web_view(request));
  if (page == nullptr) {
    refuse_bridge_request(request, 403, "Forbidden", "a bridge request from a view that is not a window");
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const std::optional<std::string_view> origin =
      origin_header ? std::optional<std::string_view>(origin_header) : std::nullopt;

  if (asked->kind == BridgeRequest::Kind::Events) {
    if (auto admitted = admit_bridge_request("the event stream", origin, page->uri()); !admitted) {
      refuse_bridge_request(request, 403, "Forbidden", admitted.error());
      return;
    }
    open_event_stream(*page, request);
    return;
  }
  std::optional<std::string> body = call_body(request);
  auto message = body ? parse_page_message(*body)
                      : std::unexpected(fmt::format("invalid page message: larger than {} bytes", kMaxCallBytes));
  const std::string what = message ? message->command : std::string("a page message");
  if (auto admitted = admit_bridge_request(what, origin, page->uri()); !admitted) {
    refuse_bridge_request(request, 403, "Forbidden", admitted.error());
    return;
  }
  // Taken: the answer follows over the event stream.
  finish_request(request, bridge_response(204, "No Content", ""));
  handle_call(*page, asked->call, std::move(message));
}

void GtkShell::open_event_stream(PageWindow& page, WebKitURISchemeRequest* request) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    refuse_bridge_request(request, 500, "Internal Server Error",
                          fmt::format("the event stream could not be opened: {}", std::strerror(errno)));
    return;
  }
  // The engine reads the other end for as long as the document lives.
  GInputStream* reader = g_unix_input_stream_new(fds[1], TRUE);
  finish_request(request, bridge_response(200, "OK", "", "text/event-stream"), reader, -1);
  g_object_unref(reader);
  page.open_stream(fds[0]);
}

void GtkShell::create_window(const WindowConfig& config) {
  auto owned = std::make_unique<PageWindow>();
  PageWindow& page = *owned;
  page.shell = this;
  page.label = config.label;
  page.start_uri = fmt::format("{}/{}", kPageOrigin, config.url);

  open_window(page, config);
  // The page draws its own top area; the window buttons float over its top corners and the
  // title is not shown.
  GtkWidget* overlay = gtk_overlay_new();
  // The minimum belongs to the content: the window's own frame comes on top of it.
  gtk_widget_set_size_request(overlay, static_cast<int>(config.min_width),
                              static_cast<int>(config.min_height));
  const bool floating_buttons = add_title_bar(page, config);
  add_web_view(page);
  connect_page_signals(page);

  GtkWidget* view = GTK_WIDGET(page.view);
  gtk_container_add(GTK_CONTAINER(overlay), view);
  if (floating_buttons) {
    WindowButtonsAllowed allowed;
    allowed.close = config.closable;
    allowed.minimize = config.minimizable;
    allowed.maximize = config.maximizable && config.resizable;
    allowed.icon = gtk_window_get_icon(page.window) != nullptr;
    add_window_buttons(page.window, GTK_OVERLAY(overlay), webkit_web_view_get_user_content_manager(page.view),
                       allowed, fmt::format("{}/*", kPageOrigin));
  }
  gtk_container_add(GTK_CONTAINER(page.window), overlay);
  gtk_widget_show(view);
  gtk_widget_show(overlay);

  windows_.push_back(std::move(owned));
  if (options_.on_window_created) options_.on_window_created(page.label, page.window, page.view);
  webkit_web_view_load_uri(page.view, page.start_uri.c_str());
  if (config.visible) {
    gtk_widget_show(GTK_WIDGET(page.window));
    if (config.focus) gtk_window_present(page.window);
  }
}

// The top-level window with the configuration's size, behaviour and icon.
void GtkShell::open_window(PageWindow& page, const WindowConfig& config) {
  page.window = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(page.window, config.title.c_str());
  gtk_window_set_default_size(page.window, static_cast<int>(config.width),
                              static_cast<int>(config.height));
  if (config.max_size) {
    GdkGeometry geometry{};
    geometry.max_width = static_cast<int>(config.max_size->first);
    geometry.max_height = static_cast<int>(config.max_size->second);
    gtk_window_set_geometry_hints(page.window, nullptr, &geometry, GDK_HINT_MAX_SIZE);
  }
  gtk_window_set_resizable(page.window, config.resizable);
  gtk_window_set_deletable(page.window, config.closable);
  gtk_window_set_decorated(page.window, config.decorations);
  gtk_window_set_accept_focus(page.window, config.focusable);
  gtk_window_set_focus_on_map(page.window, config.focus);
  gtk_window_set_skip_taskbar_hint(page.window, config.skip_taskbar);
  gtk_window_set_keep_above(page.window, config.always_on_top);
  gtk_window_set_keep_below(page.window, config.always_on_bottom);
  if (config.center) gtk_window_set_position(page.window, GTK_WIN_POS_CENTER);
  if (GList* icons = window_icon_list(config_->bundle.window_icon)) {
    gtk_window_set_icon_list(page.window, icons);
    g_list_free_full(icons, g_object_unref);
  }
}

// The title bar as configured: none, a plain one, or (overlay style) none with the window
// buttons floating over the page; true for the last, which the caller places.
bool GtkShell::add_title_bar(PageWindow& page, const WindowConfig& config) {
  if (config.title_bar_style == TitleBarStyle::Overlay && config.decorations) {
    // An empty, never-shown title bar keeps the window's own frame without a title strip.
    gtk_window_set_titlebar(page.window, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    return true;
  }
  if (!config.hidden_title) {
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), config.title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_window_set_titlebar(page.window, bar);
    gtk_widget_show(bar);
  }
  return false;
}

// The web view with the bridge's script, limited to the embedded page.
void GtkShell::add_web_view(PageWindow& page) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge exists only in documents of the embedded page.
  const std::string allow = fmt::format("{}/*", kPageOrigin);
  const char* allow_list[] = {allow.c_str(), nullptr};
  const std::string script(bridge_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "allow-modal-dialogs", FALSE, "enable-back-forward-navigation-gestures", FALSE, nullptr);
  choose_renderer(settings, has_render_node());
  page.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  // Dropped files would otherwise be opened as file:// pages.
  gtk_drag_dest_unset(GTK_WIDGET(page.view));
}

// The view's and the window's signals, each handed this page's record.
void GtkShell::connect_page_signals(PageWindow& page) {
  g_signal_connect(page.view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                     auto* page = static_cast<PageWindow*>(data);
                     return page->shell->decide_policy(*page, decision, type);
                   }),
                   &page);
  g_signal_connect(page.view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(page.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* page = static_cast<PageWindow*>(data);
                     if (event == WEBKIT_LOAD_COMMITTED) page->shell->page_committed(*page);
                     // Start-up (the page's files, its first lists and scans) leaves freed memory
                     // in malloc's arenas that a program idling in the menu bar would keep for
                     // hours: once the page has settled, it goes back to the system.
                     if (event == WEBKIT_LOAD_FINISHED) {
                       g_timeout_add_seconds(3, +[](gpointer) -> gboolean {
                         malloc_trim(0);
                         return G_SOURCE_REMOVE;
                       }, nullptr);
                     }
                   }),
                   &page);
  g_signal_connect(
      page.view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* page = static_cast<PageWindow*>(data);
        page->shell->web_process_ended(*page, reason);
      }),
      &page);
  g_signal_connect(page.view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     auto* page = static_cast<PageWindow*>(data);
                     if (event->type == GDK_BUTTON_PRESS) {
                       Press press;
                       press.button = event->button;
                       press.x_root = event->x_root;
                       press.y_root = event->y_root;
                       press.time = event->time;
                       page->press = press;
                     }
                     return FALSE;
                   }),
                   &page);
  g_signal_connect(page.view, "button-release-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer data) -> gboolean {
                     static_cast<PageWindow*>(data)->press.reset();
                     return FALSE;
                   }),
                   &page);
  g_signal_connect(page.window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* page = static_cast<PageWindow*>(data);
                     return page->shell->close_requested(*page);
                   }),
                   &page);
  // A window that is let go is forgotten, so nothing reaches its web view afterwards.
  g_signal_connect(page.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* page = static_cast<PageWindow*>(data);
                     page->shell->forget(*page);
                   }),
                   &page);
}

bool GtkShell::close_requested(PageWindow& page) {
  WindowEvent event{page.label, WindowEvent::Kind::CloseRequested, false};
  if (hooks_.on_window_event) hooks_.on_window_event(event);
  return event.prevent_close;
}

void GtkShell::forget(PageWindow& page) {
  // The view's handlers hold this record; they are cut before it goes.
  g_signal_handlers_disconnect_by_data(page.view, &page);
  g_signal_handlers_disconnect_by_data(page.window, &page);
  std::erase_if(windows_, [&](const auto& window) { return window.get() == &page; });
}

void GtkShell::page_committed(PageWindow& page) {
  ++page.generation;
  page.subscriptions.clear();
  page.press.reset();
  page.drop_stream();
}

void GtkShell::web_process_ended(PageWindow& page, WebKitWebProcessTerminationReason reason) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                        ? "exceeded its memory limit"
                        : "was ended";
  log_line(fmt::format("the page's web process {}; loading the page again", why));
  webkit_web_view_load_uri(page.view, page.start_uri.c_str());
}

bool GtkShell::decide_policy(PageWindow&, WebKitPolicyDecision* decision,
                             WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && admits(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        log_line(fmt::format("navigation refused: {}", uri ? uri : "(none)"));
        webkit_policy_decision_ignore(decision);
      }
      return true;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return true;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Nothing is downloaded from the page.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return true;
      }
      return false;
    }
  }
  return false;
}

Responder GtkShell::responder(const PageWindow& page, std::int64_t call) {
  return [pending = std::make_unique<PendingReply>(this, page.label, page.generation, call)](Reply answer) {
    pending->send(std::move(answer));
  };
}

void GtkShell::handle_call(PageWindow& page, std::int64_t call,
                           std::expected<PageMessage, std::string> message) {
  Responder respond = responder(page, call);
  if (!message) {
    respond(reply_text(message.error()));
    return;
  }
  auto route = route_page_call(message->command, page.label, page.uri(), config_->permissions);
  if (!route) {
    log_line(route.error());
    respond(reply_text(route.error()));
    return;
  }
  switch (*route) {
    case CallRoute::Command: {
      PageCall call{message->command, page.label, message->args, std::move(respond)};
      if ((!hooks_.invoke || !hooks_.invoke(call)) && call.respond) {
        call.respond(reply_text(command_not_found_text(message->command)));
      }
      return;
    }
    case CallRoute::EventListen: {
      auto id = page.subscriptions.listen(*message->args);
      respond(id ? reply_json(*id) : reply_text(id.error()));
      return;
    }
    case CallRoute::EventUnlisten: {
      auto done = page.subscriptions.unlisten(*message->args);
      respond(done ? reply_json(nullptr) : reply_text(done.error()));
      return;
    }
    case CallRoute::StartDragging:
      start_dragging(page, std::move(respond));
      return;
    case CallRoute::Plugin:
      router_->call(PageCall{message->command, page.label, message->args, std::move(respond)},
                    callbacks_of(page));
      return;
  }
}

CallbackChannel GtkShell::callbacks_of(const PageWindow& page) {
  // Only the document that made the call gets its callbacks; a later one never sees them.
  return [this, label = page.label, generation = page.generation](std::int64_t id,
                                                                  const Json& message) {
    deliver(label, generation, callback_message(id, message));
  };
}

void GtkShell::start_dragging(PageWindow& page, Responder respond) {
  if (!page.press) {
    respond(reply_text("no pointer press to move the window from"));
    return;
  }
  // One press moves the window once: its release goes to whoever moves the window, so a
  // later call must not start from it again.
  const Press press = *std::exchange(page.press, std::nullopt);
  gtk_window_begin_move_drag(page.window, static_cast<gint>(press.button),
                             static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                             press.time);
  respond(reply_json(nullptr));
}

}  // namespace

std::unique_ptr<ShellBackend> make_gtk_shell() { return make_gtk_shell_with({}); }

std::unique_ptr<ShellBackend> make_gtk_shell_with(GtkShellOptions options) {
  return std::make_unique<GtkShell>(std::move(options));
}

DesktopParts gtk_desktop_parts() {
  DesktopParts parts;
  parts.make_shell = [] { return make_gtk_shell(); };
  parts.start_tray = start_tray;
  parts.folder_picker = make_gtk_folder_picker();
  return parts;
}

}  // namespace tidora
