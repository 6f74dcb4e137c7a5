// The native side of the page bridge, without any GUI library: the script placed in the page,
// how a page message is read, which calls are admitted and where they go, the reply envelope,
// the page's event subscriptions, and the script that hands a message to a page callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "desktop/shell_api.h"

namespace tidora {

struct PermissionTable;

// The origin of the embedded page.
inline constexpr std::string_view kPageScheme = "tidora";
inline constexpr std::string_view kPageOrigin = "tidora://localhost";
// The bridge's own origin, which the page's content-security policy lets it connect to: the
// bridge script sends its calls there (POST, the call's number after the path) and opens the
// event stream that brings every answer and callback back (GET).
inline constexpr std::string_view kBridgeScheme = "ipc";
inline constexpr std::string_view kBridgeOrigin = "ipc://localhost";
inline constexpr std::string_view kCallPath = "/call/";
inline constexpr std::string_view kEventsPath = "/events";
// The most a call's message may weigh.
inline constexpr std::size_t kMaxCallBytes = 8u << 20;

// Whether `uri` is a document of the embedded page (scheme "tidora", host "localhost", no port
// or user part).
bool is_own_page(std::string_view uri);

// The script placed in every document of the embedded page before the page's own scripts run:
// it defines window.__TIDORA_IPC__ (invoke, register, unregister) over the bridge's requests.
std::string_view bridge_script();

// One call as the page posted it: {"cmd": "...", "args": {...}} as JSON text.
struct PageMessage {
  std::string command;
  std::shared_ptr<const Json> args;  // an object; {} when the page sent none
};
// The message, or the plain text the call is rejected with. Read by read_request_json, so a
// message nested deeper than kMaxRequestDepth is refused before it becomes a value.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text);

// Where an admitted call goes.
enum class CallRoute { Command, EventListen, EventUnlisten, StartDragging, Plugin };
// The route of `command` from window `window` while it shows `uri`, or the plain text it is
// refused with. Only the windows of the permission table, showing the embedded page, may call
// anything; "plugin:" commands also need a rule of the table.
std::expected<CallRoute, std::string> route_page_call(std::string_view command,
                                                      std::string_view window, std::string_view uri,
                                                      const PermissionTable& permissions);

// A request of the bridge: a call with the number the page gave it, or the event stream.
struct BridgeRequest {
  enum class Kind { Call, Events };
  Kind kind = Kind::Call;
  std::int64_t call = 0;
};
// The bridge request at `uri` sent with `method`, or the text it is refused with.
std::expected<BridgeRequest, std::string> read_bridge_request(std::string_view uri,
                                                              std::string_view method);
// Whether a bridge request (`what`: the command's name, or what is asked for) may reach the
// program: the window must show the embedded page (`page_uri`) and the request must come from
// the embedded page's origin (`origin`: its Origin header, none when it has none).
std::expected<void, std::string> admit_bridge_request(std::string_view what,
                                                      std::optional<std::string_view> origin,
                                                      std::string_view page_uri);

// The answer to call `call` as the event stream carries it (JSON text):
// {"reply":N,"ok":true,"value":…} or {"reply":N,"ok":false,"error":…}. A body that is not JSON
// is sent as a rejection text.
std::string reply_message(std::int64_t call, const Reply& reply);
// What a refused bridge request is answered with: {"ok":false,"error":"…"}.
std::string refusal_body(std::string_view text);
// Page callback `id` called with `message`, as the event stream carries it:
// {"callback":N,"message":…}. Nothing happens in the page when the callback is gone.
std::string callback_message(std::int64_t id, const Json& message);
// One message as a frame of the event stream.
std::string stream_frame(std::string_view message);

// A message this long or longer is handed to the page beside the stream, in one piece: the
// stream would bring it in many small pieces, each costing both processes far more than its
// bytes. The stream then carries only a marker with the hand-over's token, so what the page
// acts on, and in which order, is still decided by the stream alone (the page holds back what
// the stream brings after a marker until its message is there); a token is random, so a script
// of the page cannot pass off a message of its own as the program's.
inline constexpr std::size_t kHandOverBytes = 16384;
// The marker of the hand-over `token`: {"stash":"…"}.
std::string hand_over_marker(std::string_view token);
// The body of the script function that hands its argument `text` over to the page under its
// argument `token`.
std::string_view hand_over_script();

// The event subscriptions of one page. Cleared when the window loads a new document.
class EventSubscriptions {
 public:
  struct Delivery {
    std::int64_t handler = 0;
    std::int64_t event_id = 0;
  };
  // "plugin:event|listen" with {event, target, handler}: the new subscription's id, or the
  // rejection text.
  std::expected<std::int64_t, std::string> listen(const Json& args);
  // "plugin:event|unlisten" with {event, eventId}; an unknown id is no error.
  std::expected<void, std::string> unlisten(const Json& args);
  // The callbacks that receive `event`, in subscription order.
  std::vector<Delivery> receivers(std::string_view event) const;
  // The message a receiver gets: {"event", "id", "payload"}.
  static Json message(std::string_view event, std::int64_t event_id, const Json& payload);
  void clear() { by_event_.clear(); }

 private:
  std::map<std::string, std::vector<Delivery>, std::less<>> by_event_;
  std::int64_t next_id_ = 1;
};

// Event names: letters, digits, '-', '/', ':' and '_', not empty.
bool is_valid_event_name(std::string_view name);

}  // namespace tidora
