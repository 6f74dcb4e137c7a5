/*
 * Joins the application's page to the program. An injected script sends calls as POST requests and
 * receives every answer and callback over one event stream. For a call, read_bridge_request parses
 * the address, admit_bridge_request checks the page and its origin, parse_page_message reads the
 * body and route_page_call picks the route. Answers are built by reply_message, callback_message
 * or refusal_body, and stream_frame wraps a message into event-stream data lines.
 * EventSubscriptions keeps, per event name, the handler ids that listen registered.
 */
#include "desktop/page/page_bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "core/json.h"
#include "desktop/app_config.h"

namespace tidora {
namespace {

// Placed at document start in the page's own world. Calls go out as POST requests to the
// bridge's origin; every answer and every callback comes back, in the order the program sent
// them, over one event stream that the bridge opens at once (a long one beside it, with only
// its marker in the stream: see put). What it uses is taken before any page script runs, so
// nothing the page does later can redirect the calls.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__TIDORA_IPC__) return;
  var Request = window.XMLHttpRequest;
  var Source = window.EventSource;
  if (typeof Request !== 'function' || typeof Source !== 'function') return;
  var apply = Function.prototype.call.bind(Function.prototype.call);
  var open = Request.prototype.open;
  var send = Request.prototype.send;
  var listen = EventTarget.prototype.addEventListener;
  var statusOf = Object.getOwnPropertyDescriptor(Request.prototype, 'status').get;
  var textOf = Object.getOwnPropertyDescriptor(Request.prototype, 'responseText').get;
  var dataOf = Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'data').get;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var calls = new Map();
  var callbacks = new Map();
  var nextCall = 1;
  var nextId = 1;
  function settle(id, answer) {
    var call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    if (answer.ok === true) call.resolve(answer.value === undefined ? null : answer.value);
    else call.reject(answer.error === undefined ? 'no reply' : answer.error);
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
  // A long message comes beside the stream, under a random token (put); the stream brings a
  // marker with the token where the message stands in the order. Whichever comes first waits
  // for the other, and the stream's later messages wait behind a marker whose message has not
  // come yet.
  var handed = new Map();
  var awaited = null;
  var held = [];
  function read(text) {
    var message;
    try {
      message = parse(text);
    } catch (err) {
      console.error('the program sent a message that is not JSON');
      return null;
    }
    return message !== null && typeof message === 'object' ? message : null;
  }
  function take(message) {
    if (message === null) return;
    if (typeof message.reply === 'number') settle(message.reply, message);
    else if (typeof message.callback === 'number') deliver(message.callback, message.message);
  }
  function streamed(text) {
    if (awaited !== null) {
      held.push(text);
      return;
    }
    var message = read(text);
    if (message === null || typeof message.stash !== 'string') return take(message);
    var body = handed.get(message.stash);
    if (body === undefined) {
      awaited = message.stash;
      return;
    }
    handed.delete(message.stash);
    take(read(body));
  }
  function put(token, text) {
    if (typeof token !== 'string' || typeof text !== 'string') return;
    if (token !== awaited) {
      handed.set(token, text);
      return;
    }
    awaited = null;
    take(read(text));
    var rest = held;
    held = [];
    for (var i = 0; i < rest.length; i++) streamed(rest[i]);
  }
  var stream = new Source('ipc://localhost/events');
  apply(listen, stream, 'message', function (event) {
    streamed(apply(dataOf, event));
  });
  function invoke(cmd, args) {
    var text;
    try {
      text = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (err) {
      return Promise.reject(String(err));
    }
    var id = nextCall++;
    return new Promise(function (resolve, reject) {
      calls.set(id, { resolve: resolve, reject: reject });
      var request = new Request();
      // The answer arrives over the stream; the request itself only says whether the call was
      // taken.
      apply(listen, request, 'loadend', function () {
        var status = apply(statusOf, request);
        if (status === 204) return;
        var answer;
        try {
          answer = parse(apply(textOf, request));
        } catch (err) {
          answer = { ok: false, error: 'the call could not be sent' };
        }
        settle(id, answer);
      });
      apply(open, request, 'POST', 'ipc://localhost/call/' + id);
      apply(send, request, text);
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
  Object.defineProperty(window, '__TIDORA_IPC__', {
    value: Object.freeze({ invoke: invoke, register: register, unregister: unregister, put: put }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";

// The largest integer a page's number holds exactly.
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;

// Accepts integer JSON and whole floats within the page's exact range. For example, 3.0 gives 3
// and 2.5 gives nothing. An unsigned value above INT64_MAX is neither signed nor float, so it also
// gives nothing.
std::optional<std::int64_t> integer_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  // JavaScript numbers arrive as floats when written like 3.0.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The range test comes before the cast, so the cast to int64 never sees an out-of-range value.
    // NaN fails every comparison and is refused.
    if (d >= -static_cast<double>(kMaxSafeInteger) && d <= static_cast<double>(kMaxSafeInteger) &&
        d == static_cast<double>(static_cast<std::int64_t>(d))) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

// Returns a pointer into `object`, valid only while that JSON lives and is not changed; it is null
// for a non-object or a missing key.
const Json* field(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

bool is_own_page(std::string_view uri) {
  // The host ends where the path begins, so the prefix leaves no room for a port, a user part
  // or a longer host name.
  return uri.starts_with(kPageOrigin) && uri.size() > kPageOrigin.size() &&
         uri[kPageOrigin.size()] == '/';
}

std::string_view bridge_script() { return kBridgeScript; }

std::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
  auto read = read_request_json(text);
  if (!read) return std::unexpected(fmt::format("invalid page message: {}", read.error()));
  Json& message = *read;
  // The command name must be a non-empty string; args may be absent, null or an object, and any
  // other type refuses the message.
  if (!message.is_object()) return std::unexpected("invalid page message: not a JSON object");
  const Json* cmd = field(message, "cmd");
  if (cmd == nullptr || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return std::unexpected("invalid page message: no command name");
  }
  PageMessage out;
  out.command = cmd->get<std::string>();
  const Json* args = field(message, "args");
  if (args == nullptr || args->is_null()) {
    // Absent or null args become an empty object, so every handler sees an object.
    out.args = std::make_shared<const Json>(Json::object());
  } else if (args->is_object()) {
    // Moves the args out of the parsed message, which is local, so a large argument object is not
    // copied.
    out.args = std::make_shared<const Json>(std::move(message["args"]));
  } else {
    return std::unexpected(
        fmt::format("invalid args for command {}: expected a JSON object", out.command));
  }
  return out;
}

std::expected<CallRoute, std::string> route_page_call(std::string_view command,
                                                      std::string_view window, std::string_view uri,
                                                      const PermissionTable& permissions) {
  // The page address is checked before the window, so a foreign page is refused whatever window it
  // is in.
  if (!is_own_page(uri)) {
    return std::unexpected(
        fmt::format("{} refused: the calling page is not the application's own page", command));
  }
  const auto& windows = permissions.windows;
  if (std::find(windows.begin(), windows.end(), window) == windows.end()) {
    return std::unexpected(
        fmt::format("{} refused: window {} may not call the application", command, window));
  }
  // Commands without the plugin: prefix pass here with no lookup in the permission table; only
  // plugin commands are checked against it.
  if (!command.starts_with("plugin:")) return CallRoute::Command;
  if (!permissions.allows(command, window, /*local_content=*/true)) {
    return std::unexpected(fmt::format("{} not allowed", command));
  }
  // After the permission check, these three plugin commands get routes of their own, and every
  // other allowed plugin command is routed as Plugin.
  if (command == "plugin:event|listen") return CallRoute::EventListen;
  if (command == "plugin:event|unlisten") return CallRoute::EventUnlisten;
  if (command == "plugin:window|start_dragging") return CallRoute::StartDragging;
  return CallRoute::Plugin;
}

std::expected<BridgeRequest, std::string> read_bridge_request(std::string_view uri,
                                                              std::string_view method) {
  // Requiring '/' right after the origin refuses an address whose host merely starts with the
  // bridge origin, for example the origin followed by 'x/'.
  if (!uri.starts_with(kBridgeOrigin) || !uri.substr(kBridgeOrigin.size()).starts_with('/')) {
    return std::unexpected("no such bridge request");
  }
  const std::string_view path = uri.substr(kBridgeOrigin.size());
  if (path == kEventsPath) {
    if (method != "GET") return std::unexpected("the event stream is opened with GET");
    return BridgeRequest{BridgeRequest::Kind::Events, 0};
  }
  if (path.starts_with(kCallPath)) {
    if (method != "POST") return std::unexpected("a call is sent with POST");
    // A positive integer as the page counts them, written without a sign or leading zeros.
    const std::string_view digits = path.substr(kCallPath.size());
    std::int64_t id = 0;
    // from_chars also reads a leading minus, which id > 0 refuses, but not a plus sign. For
    // example, '12' gives 12, while '012', '-1', '12a' and an empty string are refused; the empty
    // case fails in from_chars before digits[0] is read.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (error == std::errc() && end == digits.data() + digits.size() && digits[0] != '0' && id > 0 &&
        id <= kMaxSafeInteger) {
      return BridgeRequest{BridgeRequest::Kind::Call, id};
    }
    return std::unexpected(fmt::format("{} is no call number", digits));
  }
  return std::unexpected("no such bridge request");
}

std::expected<void, std::string> admit_bridge_request(std::string_view what,
                                                      std::optional<std::string_view> origin,
                                                      std::string_view page_uri) {
  // The page address and the Origin header must both be the application's own page: the address
  // alone does not show who sent the request.
  if (!is_own_page(page_uri)) {
    return std::unexpected(
        fmt::format("{} refused: the calling page is not the application's own page", what));
  }
  // The bridge is another origin than the page's, so every request of the page names its origin.
  if (!origin || *origin != kPageOrigin) {
    // A missing Origin header is refused just like a different one.
    return std::unexpected(fmt::format("{} refused: the request comes from another origin", what));
  }
  return {};
}

namespace {

// `head`, then `body` and a closing brace, in one allocation: a body can be a list of every
// process of the machine.
std::string wrapped(const std::string& head, std::string_view body) {
  std::string out;
  out.reserve(head.size() + body.size() + 1);
  out += head;
  out += body;
  out += '}';
  return out;
}

}  // namespace

// Builds an answer the script routes to settle by its numeric "reply" field. Raw bodies are
// spliced in as JSON text, and a body that is not valid JSON falls through to a generic internal
// error instead of reaching the page. For example, call 7 with an empty Ok body gives
// {"reply":7,"ok":true,"value":null}.
std::string reply_message(std::int64_t call, const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Ok:
      if (reply.body.empty()) return fmt::format(R"({{"reply":{},"ok":true,"value":null}})", call);
      // A body flagged written_json skips the validity check; any other Ok body must parse as
      // JSON.
      if (!reply.written_json && !Json::accept(reply.body)) break;
      return wrapped(fmt::format(R"({{"reply":{},"ok":true,"value":)", call), reply.body);
    case Reply::Kind::RejectError:
      if (!Json::accept(reply.body)) break;
      return wrapped(fmt::format(R"({{"reply":{},"ok":false,"error":)", call), reply.body);
    case Reply::Kind::RejectText:
      // Text rejections are serialized as a JSON string, so any characters in the text are
      // escaped.
      return json_dump(Json{{"reply", call}, {"ok", false}, {"error", reply.body}});
  }
  return json_dump(Json{{"reply", call}, {"ok", false}, {"error", "internal: the reply is not JSON"}});
}

// The response body of a call that was not taken; the script's loadend handler parses it and
// settles the call with its ok and error fields.
std::string refusal_body(std::string_view text) {
  return json_dump(Json{{"ok", false}, {"error", text}});
}

// The script passes the "message" field to the callback whose id is in "callback".
std::string callback_message(std::int64_t id, const Json& message) {
  return json_dump(Json{{"callback", id}, {"message", message}});
}

std::string stream_frame(std::string_view message) {
  // Each line of the message becomes a data line; the page joins them with line feeds again.
  // JSON text has line breaks only between its tokens, where a carriage return and a line feed
  // mean the same.
  std::string frame;
  frame.reserve(message.size() + 8);
  std::size_t start = 0;
  while (true) {
    // Each carriage return, line feed or CRLF pair ends one data line. For example, "a\r\nb"
    // becomes "data: a\ndata: b\n\n", and an empty message gives "data: \n\n".
    const std::size_t end = message.find_first_of("\r\n", start);
    frame += "data: ";
    frame += message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    frame += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    // Skipping the LF of a CRLF pair keeps the pair from producing an empty data line between the
    // two parts.
    if (message[end] == '\r' && start < message.size() && message[start] == '\n') ++start;
  }
  // The blank line ends the frame, and the page dispatches the event only then.
  frame += '\n';
  return frame;
}

// The script treats a streamed object with a string "stash" field as a marker and waits for put
// with that token before taking later stream messages.
std::string hand_over_marker(std::string_view token) { return json_dump(Json{{"stash", token}}); }

// The script uses variables named token and text, which must exist where it runs; put ignores the
// call unless both are strings.
std::string_view hand_over_script() { return "window.__TIDORA_IPC__.put(token, text);"; }

bool is_valid_event_name(std::string_view name) {
  // For example, "app:ready" and "a/b-c_1" pass, while "" and "a b" fail.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

namespace {

// The argument `name` of `command` as an integer id, or the rejection text.
std::expected<std::int64_t, std::string> id_arg(const Json& args, std::string_view name,
                                                std::string_view command, std::string_view what) {
  const Json* value = field(args, name);
  // A missing field and a non-integer value both give the same rejection text.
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

// Both the event name and the handler id are checked before next_id_ advances, so a refused call
// uses up no event id. target is checked only for its type and is not stored.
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
  // Several listeners may share one event, and each keeps its own event id, so unlisten removes
  // just one.
  by_event_[*event].push_back({*handler, id});
  return id;
}

std::expected<void, std::string> EventSubscriptions::unlisten(const Json& args) {
  auto event = event_arg(args, "unlisten");
  if (!event) return std::unexpected(event.error());
  auto id = id_arg(args, "eventId", "unlisten", "an event id");
  if (!id) return std::unexpected(id.error());
  auto it = by_event_.find(*event);
  // An unknown event or event id is not an error: unlisten succeeds without changing anything.
  if (it == by_event_.end()) return {};
  std::erase_if(it->second, [&](const Delivery& d) { return d.event_id == *id; });
  // An event left with no deliveries is removed from the map, so receivers finds nothing for it
  // instead of an empty list.
  if (it->second.empty()) by_event_.erase(it);
  return {};
}

std::vector<EventSubscriptions::Delivery> EventSubscriptions::receivers(
    std::string_view event) const {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return {};
  // Returns a copy, so a later listen or unlisten does not change a list already taken.
  return it->second;
}

// Carries the event name, the event id given by listen and the payload together in one JSON
// object.
Json EventSubscriptions::message(std::string_view event, std::int64_t event_id,
                                 const Json& payload) {
  return Json{{"event", event}, {"id", event_id}, {"payload", payload}};
}

}  // namespace tidora
