#include "desktop/start/desktop_run.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "desktop/app_config.h"
#include "desktop/app_state.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/start/sandbox_probe.h"
#include "desktop/state_registry.h"
#include "desktop/tray/tray_monitor.h"
#include "engine/cache/staged_delete.h"
#include "engine/process/process_protection.h"
#include "platform/end_requests.h"

namespace tidora {
namespace {

constexpr std::size_t kConfigStackBytes = 8388608;

// The platform services, in the order the shell must register them.
constexpr ShellService kServices[] = {ShellService::OsInfo,        ShellService::ShellCommands,
                                      ShellService::Process,       ShellService::Notifications,
                                      ShellService::Opener,        ShellService::Autostart,
                                      ShellService::Updater};

[[noreturn]] void fatal(std::string_view text) {
  std::fputs(fmt::format("[tidora] {}\n", text).c_str(), stderr);
  std::fflush(stderr);
  std::exit(101);
}

struct ConfigJob {
  std::optional<AppConfig> config;
};

void* build_config(void* raw) {
  auto* job = static_cast<ConfigJob*>(raw);
  try {
    job->config = app_config();
  } catch (const std::exception& e) {
    std::fputs(fmt::format("[tidora] building the application configuration failed: {}\n", e.what()).c_str(),
               stderr);
    std::fflush(stderr);
    std::exit(101);
  }
  return nullptr;
}

// The configuration is large and built by deep initialisers; a thread of its own with a
// generous stack keeps that off the main thread's.
AppConfig config_on_large_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackBytes);
  ConfigJob job;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fatal(fmt::format("unable to create thread with 8MiB stack: {} (os error {})", std::strerror(rc), rc));
  }
  pthread_join(thread, nullptr);
  if (!job.config) fatal("building the application configuration gave nothing");
  return std::move(*job.config);
}

}  // namespace

ShellHooks desktop_hooks(SharedDatabase db, StateRegistry& states, std::shared_ptr<Dispatcher> dispatcher,
                         std::function<Status(ShellApp&)> start_tray, std::shared_ptr<FolderPicker> picker) {
  // The window handler gets no application of its own; the set-up step leaves it here.
  auto app_slot = std::make_shared<std::atomic<ShellApp*>>(nullptr);

  ShellHooks hooks;
  hooks.setup = [db = std::move(db), &states, dispatcher, app_slot, start_tray = std::move(start_tray),
                 picker = std::move(picker)](ShellApp& app) -> Status {
    app_slot->store(&app);
    states.manage(create_app_state(db));
    dispatcher->attach(&app.events(), &app.main_thread(), picker);
    if (start_tray) TRY_VOID(start_tray(app));
    return {};
  };
  hooks.on_window_event = [app_slot, &states](WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::CloseRequested) return;
    event.prevent_close = true;
    ShellApp* app = app_slot->load();
    if (app == nullptr) return;
    // Closing only hides while the menu-bar icon shows: the page keeps its state and the icon
    // brings it back. Without one a hidden window could not be reached again, so closing ends
    // the program, as it does any window without a tray.
    const auto tray = states.get<TrayPresence>();
    if (!tray || !tray->shown || !tray->shown()) app->exit(0);
    (void)app->windows().hide(event.window);
  };
  hooks.invoke = [dispatcher](PageCall& call) { return dispatcher->invoke(call); };
  hooks.on_another_start = [app_slot] {
    if (ShellApp* app = app_slot->load()) (void)app->windows().show(kMainWindow);
  };
  return hooks;
}

void declare_desktop_program() { declare_program_process(); }

void run(int argc, char** argv, DesktopParts parts) {
  if (has_probe_sandbox_switch(std::span<const char* const>(argv, static_cast<std::size_t>(argc)))) {
    probe_sandbox();
    return;
  }

  // A second start in the session only brings the running instance forward: it opens no store
  // and starts nothing of its own.
  std::unique_ptr<ShellBackend> shell = parts.make_shell();
  auto role = shell->claim_instance(kAppIdentifier);
  if (!role) fatal(fmt::format("error while running the Tidora application: {}", role.error()));
  if (*role == InstanceRole::HandedOver) {
    // Like every other way out of the desktop program: no exit handlers run over the toolkit
    // that the claim opened.
    std::fflush(nullptr);
    std::_Exit(0);
  }

  defer_end_during_operations();
  auto database = open_database();
  if (!database) fatal(fmt::format("无法初始化存储: {}", user_error_debug(database.error())));
  SharedDatabase db = share_database(std::move(*database));
  // Staged trees and trees renamed aside that an earlier run could not finish removing go now,
  // off the start-up path.
  sweep_stale_staging_in_background();

  for (ShellService service : kServices) shell->add_service(service);

  auto dispatcher = std::make_shared<Dispatcher>(app_states(), command_runtime(), std::move(parts.commands));
  ShellHooks hooks = desktop_hooks(db, app_states(), dispatcher, std::move(parts.start_tray),
                                   std::move(parts.folder_picker));
  db.reset();  // the set-up step's closure holds the connection from here on

  const AppConfig config = config_on_large_stack();
  auto ran = shell->run(std::move(hooks), config);
  if (!ran) fatal(fmt::format("error while running the Tidora application: {}", ran.error()));
}

}  // namespace tidora
