/*
 * Carries calls between the embedded page and the native side. The bridge script, installed at
 * document start, gives the page invoke, register and unregister. Each invoke posts a JSON text
 * {cmd, args}, which parse_page_message reads. route_page_call then checks it against the page's
 * URI, the calling window and the permission table, and picks a route. The result goes back as the
 * envelope built by reply_envelope, whose fields ok, json and error are exactly what invoke reads.
 * Events run the other way: EventSubscriptions keeps the page's listen calls by event name, and
 * callback_script hands each message to the page callback registered under that id.
 */
#include "desktop/page_bridge.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json.h"
#include "desktop/app_config.h"

namespace tidora {
namespace {

// Placed at document start in the page's own world. The handler's postMessage is taken before
// any page script runs, so nothing the page does later can redirect the calls.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__TIDORA_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.tidora;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var callbacks = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (err) {
      return Promise.reject(String(err));
    }
    return post(text).then(
      function (reply) {
        if (reply && reply.ok === true) {
          try {
            return JSON.parse(reply.json);
          } catch (err) {
            return Promise.reject('internal: the reply is not JSON');
          }
        }
        return Promise.reject(reply ? reply.error : 'no reply');
      },
      function (err) {
        return Promise.reject(String((err && err.message) || err));
      });
  }
  function register(fn) {
    var id = nextId++;
    callbacks.set(id, fn);
    return id;
  }
  function unregister(id) {
    callbacks.delete(id);
  }
  function deliver(id, message) {
    var fn = callbacks.get(id);
    if (typeof fn !== 'function') return;
    try {
      fn(message);
    } catch (err) {
      console.error(err);
    }
  }
  var fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, '__TIDORA_IPC__', Object.assign({
    value: Object.freeze({ invoke: invoke, register: register, unregister: unregister }),
  }, fixed));
  Object.defineProperty(window, '__TIDORA_IPC_CALLBACK__', Object.assign({ value: deliver }, fixed));
})();
)JS";

// Reads a JSON number as a signed 64-bit integer, or nothing. Unsigned values above INT64_MAX are
// refused. Floats count only when they are whole and within ±(2^53−1), the range where a double
// holds every integer exactly. So 9.0 gives 9, while 1.5 and NaN give nothing, since NaN fails
// both comparisons. The range check also keeps the int64 cast defined.
std::optional<std::int64_t> integer_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  // JavaScript numbers arrive as floats when written like 3.0.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d >= -9007199254740991.0 && d <= 9007199254740991.0 &&
        d == static_cast<double>(static_cast<std::int64_t>(d))) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

// Returns a pointer into `object` that stays valid only while `object` lives unchanged. It yields
// null both for a missing key and for a value that is not an object, so callers need no separate
// type check.
const Json* field(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Example: the origin followed by "/index.html" passes. The origin followed by ":8080/" or
// ".example/" fails, because the character right after the prefix is not '/'. The bare origin with
// nothing after it also fails, because of the size check.
bool is_own_page(std::string_view uri) {
  // The host ends where the path begins, so the prefix leaves no room for a port, a user part
  // or a longer host name.
  return uri.starts_with(kPageOrigin) && uri.size() > kPageOrigin.size() &&
         uri[kPageOrigin.size()] == '/';
}

std::string_view bridge_script() { return kBridgeScript; }

// A missing or null args becomes an empty object, so handlers can always treat args as an object.
// Any other non-object args, such as [1] or "a", is refused with the command name in the text. An
// empty or non-string cmd is refused before args is looked at.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
  auto read = read_request_json(text);
  if (!read) return std::unexpected(fmt::format("invalid page message: {}", read.error()));
  Json& message = *read;
  if (!message.is_object()) return std::unexpected("invalid page message: not a JSON object");
  const Json* cmd = field(message, "cmd");
  if (cmd == nullptr || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return std::unexpected("invalid page message: no command name");
  }
  PageMessage out;
  out.command = cmd->get<std::string>();
  const Json* args = field(message, "args");
  if (args == nullptr || args->is_null()) {
    out.args = std::make_shared<const Json>(Json::object());
  } else if (args->is_object()) {
    // `message` is a local copy of the parsed text, so its args can be moved out rather than
    // copied. The shared pointer lets several holders keep the same arguments.
    out.args = std::make_shared<const Json>(std::move(message["args"]));
  } else {
    return std::unexpected(
        fmt::format("invalid args for command {}: expected a JSON object", out.command));
  }
  return out;
}

// The checks run in a fixed order: origin, then window, then permission. Every refusal text starts
// with the command name. Commands without the "plugin:" prefix pass straight through as
// CallRoute::Command after the first two checks, with no permission lookup, so an unknown command
// name is left for the command handler to reject. Only plugin commands are looked up in the table,
// and local content is always assumed, since the page was already proven to be the application's
// own.
std::expected<CallRoute, std::string> route_page_call(std::string_view command,
                                                      std::string_view window, std::string_view uri,
                                                      const PermissionTable& permissions) {
  if (!is_own_page(uri)) {
    return std::unexpected(
        fmt::format("{} refused: the calling page is not the application's own page", command));
  }
  const auto& windows = permissions.windows;
  if (std::find(windows.begin(), windows.end(), window) == windows.end()) {
    return std::unexpected(
        fmt::format("{} refused: window {} may not call the application", command, window));
  }
  if (!command.starts_with("plugin:")) return CallRoute::Command;
  if (!permissions.allows(command, window, /*local_content=*/true)) {
    return std::unexpected(fmt::format("{} not allowed", command));
  }
  // These three are matched as whole strings only after the table allowed them; every other
  // allowed plugin command takes the generic Plugin route.
  if (command == "plugin:event|listen") return CallRoute::EventListen;
  if (command == "plugin:event|unlisten") return CallRoute::EventUnlisten;
  if (command == "plugin:window|start_dragging") return CallRoute::StartDragging;
  return CallRoute::Plugin;
}

Reply reply_text(std::string text) { return Reply{Reply::Kind::RejectText, std::move(text)}; }

Reply reply_json(const Json& value) { return Reply{Reply::Kind::Ok, json_dump(value)}; }

// An Ok body is sent as a JSON string and parsed by invoke, while a RejectError body is spliced in
// raw as the error value. For that reason both are validated first. A body that fails the check
// breaks out of the switch to the fixed internal error, so malformed text never reaches the page
// as a value. An empty Ok body stands for null.
std::string reply_envelope(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Ok:
      if (reply.body.empty()) return R"({"ok":true,"json":"null"})";
      if (!Json::accept(reply.body)) break;
      // The value travels as text and is parsed in the page: built into objects on this side,
      // a large reply would fill this process's own script heap first.
      return json_dump(Json{{"ok", true}, {"json", reply.body}});
    case Reply::Kind::RejectError:
      if (!Json::accept(reply.body)) break;
      return fmt::format(R"({{"ok":false,"error":{}}})", reply.body);
    case Reply::Kind::RejectText:
      return json_dump(Json{{"ok", false}, {"error", reply.body}});
  }
  return json_dump(Json{{"ok", false}, {"error", "internal: the reply is not JSON"}});
}

// The id is the number the page got from register. The leading `&&` makes the script a no-op when
// the bridge was never installed. The page's deliver also ignores ids that were unregistered and
// logs any error thrown by the callback.
std::string callback_script(std::int64_t id, const Json& message) {
  return fmt::format("window.__TIDORA_IPC_CALLBACK__ && window.__TIDORA_IPC_CALLBACK__({}, {});",
                     id, json_dump(message));
}

// Allows ASCII letters, digits and - / : _ only, and refuses the empty name. So "tray:scan"
// passes, while "a b" and "<script>" fail.
bool is_valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

namespace {

// The argument `name` of `command` as an integer id, or the rejection text.
std::expected<std::int64_t, std::string> id_arg(const Json& args, std::string_view name,
                                                std::string_view command, std::string_view what) {
  // Both a missing field and a non-integer value produce the same error text, which names the
  // field, the command and what was expected.
  const Json* value = field(args, name);
  const std::optional<std::int64_t> id = value ? integer_of(*value) : std::nullopt;
  if (!id)
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: expected {}", name, command, what));
  return *id;
}

std::expected<std::string, std::string> event_arg(const Json& args, std::string_view command) {
  const Json* event = field(args, "event");
  if (event == nullptr || !event->is_string() ||
      !is_valid_event_name(event->get_ref<const std::string&>())) {
    return std::unexpected(fmt::format(
        "invalid args `event` for command `{}`: event name must include only alphanumeric "
        "characters, `-`, `/`, `:` and `_`.",
        command));
  }
  return event->get<std::string>();
}

}  // namespace

// Each successful call takes a fresh id from next_id_, even when the same event and handler are
// listed again, so a repeated listen yields two deliveries. The target is only checked to be
// absent, null or an object; it is not stored. Deliveries for one event are kept in the order they
// were added.
std::expected<std::int64_t, std::string> EventSubscriptions::listen(const Json& args) {
  auto event = event_arg(args, "listen");
  if (!event) return std::unexpected(event.error());
  auto handler = id_arg(args, "handler", "listen", "a callback id");
  if (!handler) return std::unexpected(handler.error());
  const Json* target = field(args, "target");
  if (target != nullptr && !target->is_null() && !target->is_object()) {
    return std::unexpected("invalid args `target` for command `listen`: expected an object");
  }
  const std::int64_t id = next_id_++;
  by_event_[*event].push_back({*handler, id});
  return id;
}

// Unlisten is idempotent: an unknown event or id returns success. An event whose list becomes
// empty is removed from the map, so by_event_ never holds empty lists.
std::expected<void, std::string> EventSubscriptions::unlisten(const Json& args) {
  auto event = event_arg(args, "unlisten");
  if (!event) return std::unexpected(event.error());
  auto id = id_arg(args, "eventId", "unlisten", "an event id");
  if (!id) return std::unexpected(id.error());
  auto it = by_event_.find(*event);
  if (it == by_event_.end()) return {};
  std::erase_if(it->second, [&](const Delivery& d) { return d.event_id == *id; });
  if (it->second.empty()) by_event_.erase(it);
  return {};
}

// Returns the list by value, so a caller can deliver while listen or unlisten changes the map.
std::vector<EventSubscriptions::Delivery> EventSubscriptions::receivers(
    std::string_view event) const {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return {};
  return it->second;
}

Json EventSubscriptions::message(std::string_view event, std::int64_t event_id,
                                 const Json& payload) {
  return Json{{"event", event}, {"id", event_id}, {"payload", payload}};
}

}  // namespace tidora
