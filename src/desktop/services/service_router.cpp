/*
 * Turns each page call of the form "plugin:<service>|<command>" into a call on the platform
 * services and a reply through call.respond. call() splits the command, checks the service against
 * the registered list and hands off to one handler per service. Handlers check arguments with
 * text_arg or by hand, reply with done() or reject_error(), and pass blocking work to
 * run_blocking. The update that the last check found is kept in a shared PendingUpdate, so a later
 * download_and_install installs that update rather than anything the page names.
 */
#include "desktop/services/service_router.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json.h"

namespace tidora {

namespace {

// Success carries no value, so the page gets JSON null; a failure becomes a plain-text rejection.
Reply done(const ServiceResult& result) {
  return result ? reply_json(Json(nullptr)) : reply_text(result.error());
}
// The updater's failures: a plain text unless the page has words of its own for the code.
Reply reject_error(const UserError& error) {
  if (error.code == codes::kInternal) return reply_text(error.message);
  return Reply{Reply::Kind::RejectError, json_dump(user_error_to_json(error))};
}

// A text argument at `path` ("options.title"), or the plain-text rejection naming it.
std::expected<std::string, std::string> text_arg(const PageCall& call, std::string_view command,
                                                 std::initializer_list<const char*> path) {
  // Walks `path` through nested objects from the arguments' root, building the dotted name as it
  // goes; a missing key or a non-object stops the walk, so the message names the keys reached so
  // far, e.g. {"options":{"body":"b"}} gives "options.title".
  const Json* value = call.args.get();
  std::string name;
  for (const char* key : path) {
    if (!name.empty()) name += '.';
    name += key;
    if (value == nullptr || !value->is_object()) { value = nullptr; break; }
    const auto it = value->find(key);
    value = it == value->end() ? nullptr : &*it;
  }
  if (value == nullptr || !value->is_string()) {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected a text", name, command));
  }
  return value->get<std::string>();
}

class ServiceRouter final : public PluginRouter {
 public:
  ServiceRouter(const AppConfig& config, std::vector<ShellService> registered, PlatformServices services)
      : version_(config.version),
        permissions_(config.permissions),
        registered_(std::move(registered)),
        services_(std::move(services)) {
    // Without a runner, each job gets its own detached thread, which may outlive the router; jobs
    // therefore capture what they use by value.
    if (!services_.run_blocking) {
      services_.run_blocking = [](std::move_only_function<void()> job) {
        std::thread(std::move(job)).detach();
      };
    }
  }

  void call(PageCall call, CallbackChannel channel) override {
    const std::string& full = call.command;
    const std::size_t bar = full.find('|');
    if (!full.starts_with("plugin:") || bar == std::string::npos) return not_found(call);
    // "plugin:" is seven characters: "plugin:notification|notify" gives service "notification" and
    // command "notify".
    const std::string service = full.substr(7, bar - 7);
    const std::string command = full.substr(bar + 1);

    // The version is answered whether or not any service was registered.
    if (service == "app") return app(std::move(call), command);
    // Registered os and shell services answer with a refusal; unregistered ones fall through to
    // not_found like any unknown service.
    if (service == "os" && has(ShellService::OsInfo)) {
      return call.respond(reply_text("the operating-system information service is not offered to the page"));
    }
    if (service == "shell" && has(ShellService::ShellCommands)) {
      return call.respond(reply_text("the shell-command service is not offered to the page"));
    }
    if (service == "autostart" && has(ShellService::Autostart)) return autostart(std::move(call), command);
    if (service == "notification" && has(ShellService::Notifications)) {
      return notification(std::move(call), command);
    }
    if (service == "opener" && has(ShellService::Opener)) return opener(std::move(call), command);
    if (service == "process" && has(ShellService::Process)) return process(std::move(call), command);
    if (service == "updater" && has(ShellService::Updater)) {
      return updater(std::move(call), command, std::move(channel));
    }
    not_found(call);
  }

 private:
  bool has(ShellService service) const {
    return std::find(registered_.begin(), registered_.end(), service) != registered_.end();
  }
  static void not_found(PageCall& call) {
    call.respond(reply_text(command_not_found_text(call.command)));
  }

  void app(PageCall call, const std::string& command) {
    if (command == "version") return call.respond(reply_json(version_));
    not_found(call);
  }

  void autostart(PageCall call, const std::string& command) {
    if (command != "is_enabled" && command != "enable" && command != "disable") return not_found(call);
    const auto entry = services_.autostart;
    if (!entry) return call.respond(reply_text("start at login is not available: no home folder"));
    if (command == "is_enabled") {
      const auto enabled = entry->is_enabled();
      return call.respond(enabled ? reply_json(*enabled) : reply_text(enabled.error()));
    }
    // enable and disable return no value, so both share the done() reply.
    call.respond(done(command == "enable" ? entry->enable() : entry->disable()));
  }

  void notification(PageCall call, const std::string& command) {
    // The desktop has no per-application permission for notifications: they are granted.
    if (command == "is_permission_granted") return call.respond(reply_json(true));
    if (command == "request_permission") return call.respond(reply_json("granted"));
    if (command != "notify") return not_found(call);
    auto title = text_arg(call, "notify", {"options", "title"});
    if (!title) return call.respond(reply_text(title.error()));
    std::string body;
    // body is optional: it is checked only when options holds a body key, and then it must be a
    // text; an absent body sends an empty one.
    if (call.args && call.args->contains("options") && (*call.args)["options"].contains("body")) {
      auto text = text_arg(call, "notify", {"options", "body"});
      if (!text) return call.respond(reply_text(text.error()));
      body = std::move(*text);
    }
    if (!services_.notify) return call.respond(reply_text("notifications are not available"));
    // The job owns copies of the notify function, the texts and the responder, so it still works
    // after this call returns.
    services_.run_blocking([notify = services_.notify, title = std::move(*title), body = std::move(body),
                            respond = std::move(call.respond)]() mutable {
      respond(done(notify(title, body)));
    });
  }

  void opener(PageCall call, const std::string& command) {
    if (command != "open_url") return not_found(call);
    auto url = text_arg(call, "open_url", {"url"});
    if (!url) return call.respond(reply_text(url.error()));
    // The allow-list is consulted before checking that the opener exists, so a refused URL never
    // reaches open_url.
    if (!permissions_.opener_allows(*url)) {
      return call.respond(reply_text(fmt::format("Not allowed to open url {}", *url)));
    }
    if (!services_.open_url) return call.respond(reply_text("the URL opener is not available"));
    call.respond(done(services_.open_url(*url)));
  }

  void process(PageCall call, const std::string& command) {
    if (command == "restart") {
      if (!services_.restart) return call.respond(reply_text("restarting is not available"));
      return call.respond(done(services_.restart()));  // answered only when the restart failed
    }
    if (command == "exit") {
      int status = 0;
      // code is optional and defaults to 0; when present it must be a JSON integer.
      if (call.args && call.args->is_object() && call.args->contains("code")) {
        const Json& code = (*call.args)["code"];
        if (!code.is_number_integer()) {
          return call.respond(reply_text("invalid args `code` for command `exit`: expected an integer"));
        }
        status = code.get<int>();
      }
      if (!services_.exit) return call.respond(reply_text("exiting is not available"));
      // No reply is sent through call.respond on this path.
      return services_.exit(status);
    }
    not_found(call);
  }

  void updater(PageCall call, const std::string& command, CallbackChannel channel) {
    if (command != "check" && command != "download_and_install") return not_found(call);
    const auto updater = services_.updater;
    if (!updater) return call.respond(reply_text("updates are not available"));
    if (command == "check") {
      // Success replaces the pending update with what was found, which is empty when there is no
      // newer version; the page gets the update's JSON or null.
      return services_.run_blocking([pending = pending_, updater, respond = std::move(call.respond)]() mutable {
        const auto found = updater->check();
        // A failed check forgets what an earlier one found: nothing may install it now.
        pending->set(found ? *found : std::nullopt);
        if (!found) return respond(reject_error(found.error()));
        respond(reply_json(*found ? update_info_json(**found) : Json(nullptr)));
      });
    }
    const Json* on_event = nullptr;
    if (call.args && call.args->is_object() && call.args->contains("onEvent")) on_event = &(*call.args)["onEvent"];
    // The page passes the id of a callback it registered; progress events go to that callback over
    // `channel`, and the reply only ends the call.
    if (on_event == nullptr || !on_event->is_number_integer()) {
      return call.respond(reply_text("invalid args `onEvent` for command `download_and_install`: expected a callback id"));
    }
    const std::int64_t callback = on_event->get<std::int64_t>();
    services_.run_blocking([pending = pending_, updater, callback, channel = std::move(channel),
                            respond = std::move(call.respond)]() mutable {
      // Read under the mutex; another check may replace the pending update while this job runs,
      // but this job keeps its own copy.
      std::optional<UpdateInfo> update = pending->get();
      if (!update) {
        // Installing without a check first: look now, so that only what the manifest offers
        // is ever installed.
        const auto found = updater->check();
        if (!found) return respond(reject_error(found.error()));
        if (!*found) return respond(reply_text("no update is available"));
        update = **found;
      }
      // Progress events arrive on this job's thread; a null channel drops them without failing the
      // install.
      const auto installed = updater->download_and_install(*update, [&](const Json& event) {
        if (channel) channel(callback, event);
      });
      respond(installed ? reply_json(Json(nullptr)) : reject_error(installed.error()));
    });
  }

  // The update the last check found; shared with the jobs, which may outlive a call.
  struct PendingUpdate {
    // Guards `update`, which check jobs write and install jobs read, possibly on different
    // threads.
    std::mutex mutex;
    std::optional<UpdateInfo> update;
    void set(const std::optional<UpdateInfo>& found) {
      std::lock_guard lock(mutex);
      update = found;
    }
    // Returns a copy, so the caller uses it outside the lock.
    std::optional<UpdateInfo> get() {
      std::lock_guard lock(mutex);
      return update;
    }
  };

  std::string version_;
  PermissionTable permissions_;
  std::vector<ShellService> registered_;
  PlatformServices services_;
  // Held by shared_ptr, so jobs capture the pointer and keep the state alive after the router is
  // gone.
  std::shared_ptr<PendingUpdate> pending_ = std::make_shared<PendingUpdate>();
};

// The name that parse_update_manifest looks up in the manifest's platforms object, reached through
// updater_options; a manifest with no entry for it is refused with an error.
std::string this_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

}  // namespace

std::unique_ptr<PluginRouter> make_service_router(const AppConfig& config,
                                                  std::vector<ShellService> registered,
                                                  PlatformServices services) {
  return std::make_unique<ServiceRouter>(config, std::move(registered), std::move(services));
}

// Only the endpoints, key and bounds come from the configuration; the platform is fixed at build
// time, and `program` is the file an install replaces.
UpdaterOptions updater_options(const AppConfig& config, std::filesystem::path program) {
  UpdaterOptions options;
  options.endpoints = config.updater.endpoints;
  options.pubkey = config.updater.pubkey;
  options.current_version = config.version;
  options.platform = this_platform();
  options.install_path = std::move(program);
  options.bounds = config.updater.bounds;
  return options;
}

}  // namespace tidora
