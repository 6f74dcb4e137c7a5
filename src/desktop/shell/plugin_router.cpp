/*
 * Builds the page's plugin router by filling a PlatformServices with the desktop's notification,
 * URL opener, exit and, where available, restart, updater and start-at-login handlers, then
 * handing them with the registered services to make_service_router.
 */
#include "desktop/shell/plugin_router.h"

#include "desktop/service_router.h"
#include "desktop/shell/services.h"

namespace tidora {

std::unique_ptr<PluginRouter> make_plugin_router(const AppConfig& config,
                                                 std::vector<ShellService> registered,
                                                 ShellApp& app) {
  PlatformServices services;
  services.notify = [name = config.product_name](const std::string& title, const std::string& body) {
    return show_notification(name, title, body);
  };
  services.open_url = open_in_default_app;
  std::expected<ProgramStart, std::string> start = this_program_start();
  // Without a known program start, both restart and the updater stay unset.
  if (start) {
    services.restart = [start = *start] { return restart_program(start); };
    // The package is the desktop program: started as the command line, there is nothing it
    // may replace.
    std::filesystem::path target;
    if (start->program.filename() == config.product_name) target = start->program;
    services.updater = std::make_shared<Updater>(updater_options(config, target));
  }
  // Exit is posted to the main thread instead of run where the call arrives. The lambda holds app
  // by reference, so app must outlive the router.
  services.exit = [&app](int status) {
    (void)app.main_thread().post([&app, status] { app.exit(status); });
  };
  if (auto autostart = Autostart::for_current_user(config.product_name)) {
    services.autostart = std::make_shared<Autostart>(std::move(*autostart));
  }
  return make_service_router(config, std::move(registered), std::move(services));
}

}  // namespace tidora
