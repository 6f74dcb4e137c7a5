// The window shell as the program sees it: what start-up hands the shell, and what the shell
// gives back to the set-up step and to page calls. The GTK shell implements it; tests and the
// IPC test driver use their own.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_fwd.h"
#include "desktop/main_thread.h"

namespace tidora {

struct AppConfig;

// How one page call ends. `body` is JSON text for Ok and RejectError (a UserError's JSON form),
// plain text for RejectText (the shell's own rejections, argument errors).
struct Reply {
  enum class Kind { Ok, RejectText, RejectError };
  Kind kind = Kind::Ok;
  std::string body;
  // The body was written from a JSON value, so it needs no check that it is JSON (a list of
  // every process is a few hundred kilobytes to read through again).
  bool written_json = false;
};

// An Ok reply with `value` written as its body.
Reply reply_json(const Json& value);
// A RejectText reply.
Reply reply_text(std::string text);

// Answers one page call. Called at most once, from any thread.
using Responder = std::move_only_function<void(Reply)>;

// One call of the page, as the shell delivers it to the command handler.
struct PageCall {
  std::string command;
  std::string window;               // label of the calling window
  std::shared_ptr<const Json> args;  // the JSON arguments; null when the call carried raw bytes
  Responder respond;
};

// Sends an event to every window's page. Callable from any thread.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

// Windows by label ("main").
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual bool is_visible(std::string_view label) = 0;
  // Whether the window has the keyboard focus; false when missing or when that cannot be read.
  virtual bool is_focused(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;  // shows, unminimises and focuses
  virtual Status hide(std::string_view label) = 0;
};

// What the set-up step receives. Its members are usable from the main thread; `events` and
// `main_thread` from any thread.
class ShellApp {
 public:
  virtual ~ShellApp() = default;
  virtual EventEmitter& events() = 0;
  virtual MainThread& main_thread() = 0;
  virtual WindowControl& windows() = 0;
  // Ends the process with `status` from the main thread, without running static destructors
  // under live worker threads.
  [[noreturn]] virtual void exit(int status) = 0;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Other };
  std::string window;
  Kind kind = Kind::Other;
  bool prevent_close = false;  // set by the handler to keep the window
};

// The platform services the page may reach, in the order start-up registers them.
enum class ShellService { OsInfo, ShellCommands, Process, Notifications, Opener, Autostart, Updater };

struct ShellHooks {
  // Runs once on the main thread when the event loop is ready; an error is fatal
  // ("Failed to setup app: {}").
  std::function<Status(ShellApp&)> setup;
  std::function<void(WindowEvent&)> on_window_event;
  // Returns false when the call names no command; the shell then rejects it with
  // command_not_found_text.
  std::function<bool(PageCall&)> invoke;
  // Another start of the program in the user's session asked this instance to show itself.
  // Main thread, after the set-up step.
  std::function<void()> on_another_start;
};

// What a start of the program is in the user's session.
enum class InstanceRole {
  First,       // the one instance (also every start when there is no session bus): start up
  HandedOver,  // another instance runs and was asked to show its window: this start ends
};

// "Command {} not found": the answer to a call that names no command (or no service command).
inline std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

class ShellBackend {
 public:
  virtual ~ShellBackend() = default;
  // Called first, before start-up does any work of its own: claims `identifier` for this
  // process in the user's session, or asks the instance that holds it to show its window.
  // Error: the shell cannot run here at all (no display).
  virtual std::expected<InstanceRole, std::string> claim_instance(std::string_view identifier) = 0;
  virtual void add_service(ShellService service) = 0;
  // Builds the application claimed by claim_instance and runs the event loop on the calling
  // (main) thread. Returns only with an error when the application cannot be built; otherwise
  // the process ends inside.
  virtual std::expected<void, std::string> run(ShellHooks hooks, const AppConfig& config) = 0;
};

}  // namespace tidora
