#include "desktop/page/page_bridge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "desktop/app_config.h"
#include "support/test_env.h"

namespace tidora {
namespace {

TEST(PageBridge, OwnPageIsExactlyTheEmbeddedOrigin) {
  const struct {
    std::string_view uri;
    bool own;
  } cases[] = {
      {"tidora://localhost/", true},
      {"tidora://localhost/index.html", true},
      {"tidora://localhost/assets/x.js?v=1#top", true},
      {"tidora://localhost", false},
      {"tidora://localhost:8080/", false},
      {"tidora://localhost.example/", false},
      {"tidora://user@localhost/", false},
      {"tidora://other/", false},
      {"http://localhost/", false},
      {"https://tidora.example/tidora://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
}

TEST(PageBridge, RoutesCallsByOriginWindowAndPermission) {
  const AppConfig config = app_config();
  const std::string_view page = "tidora://localhost/index.html";
  struct Case {
    std::string_view command, window, uri;
    std::optional<CallRoute> route;  // none: refused
  };
  const Case cases[] = {
      {"get_build_flavor", "main", page, CallRoute::Command},
      {"no_such_command", "main", page, CallRoute::Command},  // the command handler decides
      {"plugin:event|listen", "main", page, CallRoute::EventListen},
      {"plugin:event|unlisten", "main", page, CallRoute::EventUnlisten},
      {"plugin:window|start_dragging", "main", page, CallRoute::StartDragging},
      {"plugin:app|version", "main", page, CallRoute::Plugin},
      {"plugin:updater|check", "main", page, CallRoute::Plugin},
      {"plugin:opener|open_url", "main", page, CallRoute::Plugin},
      {"plugin:window|set_size", "main", page, std::nullopt},
      {"plugin:shell|execute", "main", page, std::nullopt},
      {"plugin:os|platform", "main", page, std::nullopt},
      {"plugin:event|emit", "main", page, std::nullopt},
      {"get_build_flavor", "main", "https://example.invalid/", std::nullopt},
      {"get_build_flavor", "main", "about:blank", std::nullopt},
      {"plugin:app|version", "main", "http://localhost:1420/", std::nullopt},
      {"get_build_flavor", "other", page, std::nullopt},
      {"plugin:app|version", "other", page, std::nullopt},
  };
  for (const Case& c : cases) {
    auto route = route_page_call(c.command, c.window, c.uri, config.permissions);
    if (c.route) {
      ASSERT_TRUE(route.has_value())
          << c.command << " " << c.window << " " << c.uri << ": " << route.error();
      EXPECT_EQ(*route, *c.route) << c.command;
    } else {
      ASSERT_FALSE(route.has_value()) << c.command << " " << c.window << " " << c.uri;
      EXPECT_NE(route.error().find(c.command), std::string::npos) << route.error();
    }
  }
}

TEST(PageBridge, ReadsPageMessages) {
  auto ok = parse_page_message(R"({"cmd":"scan_cache","args":{"targetKey":"a"}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->command, "scan_cache");
  EXPECT_EQ(json_dump(*ok->args), R"({"targetKey":"a"})");

  for (std::string_view no_args : {R"({"cmd":"x"})", R"({"cmd":"x","args":null})"}) {
    auto m = parse_page_message(no_args);
    ASSERT_TRUE(m.has_value()) << no_args;
    EXPECT_EQ(json_dump(*m->args), "{}");
  }

  for (std::string_view bad :
       {"", "not json", "[]", R"("cmd")", R"({"args":{}})", R"({"cmd":""})", R"({"cmd":7})",
        R"({"cmd":"x","args":[1]})", R"({"cmd":"x","args":"a"})"}) {
    EXPECT_FALSE(parse_page_message(bad).has_value()) << bad;
  }
}

TEST(PageBridge, RefusesMessagesNestedDeeperThanTheRequestLimit) {
  // Arguments 100000 levels deep: refused while read, with the reason, before any value exists.
  const std::string deep = R"({"cmd":"add_whitelist","args":{"kind":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}}";
  auto refused = parse_page_message(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid page message: nested deeper than 64 levels");

  // The deepest message that is still read.
  const std::string deepest = R"({"cmd":"x","args":{"a":)" + std::string(kMaxRequestDepth - 2, '[') +
                              std::string(kMaxRequestDepth - 2, ']') + "}}";
  EXPECT_TRUE(parse_page_message(deepest).has_value());
}

TEST(PageBridge, ReplyMessages) {
  // A value is carried as the body had it; the page parses the whole message once.
  EXPECT_EQ(reply_message(3, Reply{Reply::Kind::Ok, R"("developer_id")"}),
            R"({"reply":3,"ok":true,"value":"developer_id"})");
  EXPECT_EQ(reply_message(4, Reply{Reply::Kind::Ok, ""}), R"({"reply":4,"ok":true,"value":null})");
  const Json value{{"snapshot_id", "ab"}, {"name", "访达\n\"x\""}, {"n", 1.5}};
  const Json carried = Json::parse(reply_message(5, Reply{Reply::Kind::Ok, json_dump(value)}));
  EXPECT_EQ(carried["reply"], 5);
  EXPECT_EQ(carried["ok"], true);
  EXPECT_EQ(carried["value"], value);
  EXPECT_EQ(reply_message(6, reply_text(R"(Command "x" not found)")),
            R"({"reply":6,"ok":false,"error":"Command \"x\" not found"})");
  EXPECT_EQ(reply_message(7, Reply{Reply::Kind::RejectError, R"({"code":"internal","message":"m"})"}),
            R"({"reply":7,"ok":false,"error":{"code":"internal","message":"m"}})");
  // A body that is not JSON (or that would close the message early) never reaches the page as
  // a value.
  for (const Reply::Kind kind : {Reply::Kind::Ok, Reply::Kind::RejectError}) {
    for (std::string_view body : {R"({"a":)", R"(1},"reply":99,"x":{)"}) {
      const Json broken = Json::parse(reply_message(8, Reply{kind, std::string(body)}));
      EXPECT_EQ(broken["reply"], 8) << body;
      EXPECT_EQ(broken["ok"], false) << body;
      EXPECT_EQ(broken["error"], "internal: the reply is not JSON") << body;
    }
  }
  EXPECT_EQ(callback_message(7, Json{{"event", "tray:scan"}, {"id", 2}, {"payload", nullptr}}),
            R"({"callback":7,"message":{"event":"tray:scan","id":2,"payload":null}})");
  EXPECT_EQ(refusal_body("x refused"), R"({"ok":false,"error":"x refused"})");
}

// The message an event-stream reader gets from `frame`: its data lines joined by line feeds.
std::string read_frame(std::string_view frame) {
  EXPECT_TRUE(frame.ends_with("\n\n")) << frame;
  std::string data;
  bool first = true;
  std::size_t start = 0;
  while (start < frame.size()) {
    const std::size_t end = frame.find('\n', start);
    const std::string_view line = frame.substr(start, end - start);
    start = end + 1;
    if (line.empty()) break;
    EXPECT_TRUE(line.starts_with("data: ")) << line;
    if (!first) data += '\n';
    data += line.substr(6);
    first = false;
  }
  EXPECT_EQ(start, frame.size()) << "one frame, one message";
  return data;
}

TEST(PageBridge, StreamFramesCarryAnyJsonText) {
  EXPECT_EQ(stream_frame(R"({"a":1})"), "data: {\"a\":1}\n\n");
  // Line breaks between tokens (any of the three forms) stay line breaks; none ends the frame.
  const std::string pretty = "{\r\n  \"a\": [1,\n2],\r\"b\": \"x\"\n}\n";
  const std::string read = read_frame(stream_frame(pretty));
  EXPECT_EQ(Json::parse(read), Json::parse(pretty));
  EXPECT_EQ(read, "{\n  \"a\": [1,\n2],\n\"b\": \"x\"\n}\n");
  EXPECT_EQ(read_frame(stream_frame("")), "");
}

TEST(PageBridge, ReadsBridgeRequests) {
  struct Case {
    std::string_view uri, method;
    std::optional<BridgeRequest::Kind> kind;  // none: refused
    std::int64_t call = 0;
  };
  const Case cases[] = {
      {"ipc://localhost/events", "GET", BridgeRequest::Kind::Events},
      {"ipc://localhost/call/1", "POST", BridgeRequest::Kind::Call, 1},
      {"ipc://localhost/call/900719925474099", "POST", BridgeRequest::Kind::Call, 900719925474099},
      {"ipc://localhost/events", "POST", std::nullopt},
      {"ipc://localhost/call/1", "GET", std::nullopt},
      {"ipc://localhost/call/", "POST", std::nullopt},
      {"ipc://localhost/call/0", "POST", std::nullopt},
      {"ipc://localhost/call/01", "POST", std::nullopt},
      {"ipc://localhost/call/-1", "POST", std::nullopt},
      {"ipc://localhost/call/1x", "POST", std::nullopt},
      {"ipc://localhost/call/1?x=2", "POST", std::nullopt},
      {"ipc://localhost/call/9007199254740993", "POST", std::nullopt},
      {"ipc://localhost/events?x", "GET", std::nullopt},
      {"ipc://localhost/other", "GET", std::nullopt},
      {"ipc://localhost.example/events", "GET", std::nullopt},
      {"ipc://localhost:1/events", "GET", std::nullopt},
      {"tidora://localhost/events", "GET", std::nullopt},
      {"", "GET", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_bridge_request(c.uri, c.method);
    if (!c.kind) {
      EXPECT_FALSE(read.has_value()) << c.method << " " << c.uri;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.method << " " << c.uri << ": " << read.error();
    EXPECT_EQ(read->kind, *c.kind) << c.uri;
    EXPECT_EQ(read->call, c.call) << c.uri;
  }
}

TEST(PageBridge, AdmitsOnlyTheOwnPageFromItsOrigin) {
  const std::string_view page = "tidora://localhost/index.html";
  EXPECT_TRUE(admit_bridge_request("get_build_flavor", "tidora://localhost", page).has_value());
  const struct {
    std::optional<std::string_view> origin;
    std::string_view uri, reason;
  } refused[] = {
      {std::nullopt, page, "another origin"},
      {"null", page, "another origin"},
      {"http://foreign.invalid", page, "another origin"},
      {"tidora://localhost:1", page, "another origin"},
      {"tidora://localhost", "http://foreign.invalid/", "not the application's own page"},
      {"http://foreign.invalid", "http://foreign.invalid/", "not the application's own page"},
  };
  for (const auto& c : refused) {
    auto admitted = admit_bridge_request("get_build_flavor", c.origin, c.uri);
    ASSERT_FALSE(admitted.has_value()) << c.origin.value_or("(none)") << " " << c.uri;
    EXPECT_TRUE(admitted.error().starts_with("get_build_flavor refused: ")) << admitted.error();
    EXPECT_NE(admitted.error().find(c.reason), std::string::npos) << admitted.error();
  }
}

TEST(PageBridge, ScriptTalksToTheBridgeOrigin) {
  const std::string_view script = bridge_script();
  EXPECT_NE(script.find(fmt::format("'{}{}'", kBridgeOrigin, kEventsPath)), std::string_view::npos);
  EXPECT_NE(script.find(fmt::format("'{}{}' + id", kBridgeOrigin, kCallPath)), std::string_view::npos);
  // The page's content-security policy lets it connect there.
  EXPECT_NE(app_config().csp.find(fmt::format("connect-src {}: {}", kBridgeScheme, kBridgeOrigin)),
            std::string::npos);
}

TEST(PageBridge, HandOverMarkerNamesItsToken) {
  EXPECT_EQ(hand_over_marker("0af3"), R"({"stash":"0af3"})");
}

// The bridge script itself, run by node with stand-ins for the browser's request, stream and
// event types: a marker waits for its message and holds up what the stream brings after it;
// a message that came first waits for its marker; and a message put under a token the stream
// never names answers nothing.
TEST(PageBridge, ScriptTakesHandOversInTheStreamsOrder) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  testing::TempDir dir;
  const auto script = dir.path() / "bridge.js";
  std::ofstream(script) << R"JS(
class Target { addEventListener(type, fn) { (this.on ??= {})[type] = fn; } }
globalThis.window = globalThis;
globalThis.EventTarget = Target;
class Message { constructor(data) { this.d = data; } get data() { return this.d; } }
globalThis.MessageEvent = Message;
let stream;
globalThis.EventSource = class extends Target { constructor(url) { super(); stream = this; } };
globalThis.XMLHttpRequest = class extends Target {
  open() {} send() {} get status() { return 204; } get responseText() { return ''; }
};
)JS" << bridge_script() << R"JS(
const ipc = window.__TIDORA_IPC__;
const seen = [];
const call = (n) => ipc.invoke('c' + n, {}).then((v) => seen.push(n + '=' + v), (e) => seen.push(n + '!' + e));
const streamed = (m) => stream.on.message(new Message(JSON.stringify(m)));
const reply = (n, v) => ({ reply: n, ok: true, value: v });
const tick = () => new Promise((r) => setTimeout(r, 0));
(async () => {
  for (let n = 1; n <= 5; n++) call(n);
  streamed({ stash: 'T' });
  streamed(reply(2, 'after'));
  await tick();
  const before = seen.length;
  await (async function (token, text) { )JS" << hand_over_script() << R"JS( })('T', )JS"
                                    << json_dump(Json(R"({"reply":1,"ok":true,"value":"long \" \\ )" "\xe2\x80\xa8"
                                                      R"( </script>"})"))
                                    << R"JS();
  await tick();
  ipc.put('U', JSON.stringify(reply(3, 'first')));
  streamed({ stash: 'U' });
  ipc.put('V', JSON.stringify(reply(4, 'forged')));
  await tick();
  streamed(reply(4, 'real'));
  streamed(reply(5, 'last'));
  await tick();
  console.log(JSON.stringify({ before, seen }));
})();
)JS";
  FILE* run = ::popen(("node " + script.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string out;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, run)) out.append(buf, n);
  ASSERT_EQ(::pclose(run), 0) << out;
  const Json result = Json::parse(out);
  EXPECT_EQ(result["before"], 0) << out;
  EXPECT_EQ(result["seen"], Json::parse("[\"1=long \\\" \\\\ \xe2\x80\xa8 </script>\",\"2=after\",\"3=first\","
                                        "\"4=real\",\"5=last\"]"))
      << out;
}

TEST(EventSubscriptions, ListenDeliverUnlisten) {
  EventSubscriptions subs;
  auto a =
      subs.listen(Json{{"event", "health:update"}, {"target", {{"kind", "Any"}}}, {"handler", 4}});
  auto b = subs.listen(Json{{"event", "health:update"}, {"handler", 9.0}});
  auto c = subs.listen(Json{{"event", "tray:scan"}, {"target", {{"kind", "Any"}}}, {"handler", 5}});
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(*a, *b);

  auto receivers = subs.receivers("health:update");
  ASSERT_EQ(receivers.size(), 2u);
  EXPECT_EQ(receivers[0].handler, 4);
  EXPECT_EQ(receivers[0].event_id, *a);
  EXPECT_EQ(receivers[1].handler, 9);
  EXPECT_TRUE(subs.receivers("tray:optimize").empty());
  EXPECT_EQ(json_dump(EventSubscriptions::message("tray:scan", *c, nullptr)),
            fmt::format(R"({{"event":"tray:scan","id":{},"payload":null}})", *c));

  ASSERT_TRUE(subs.unlisten(Json{{"event", "health:update"}, {"eventId", *a}}));
  ASSERT_EQ(subs.receivers("health:update").size(), 1u);
  // Unknown ids and events are no error.
  EXPECT_TRUE(subs.unlisten(Json{{"event", "health:update"}, {"eventId", 999}}));
  EXPECT_TRUE(subs.unlisten(Json{{"event", "never"}, {"eventId", 1}}));
  subs.clear();
  EXPECT_TRUE(subs.receivers("tray:scan").empty());
}

TEST(EventSubscriptions, RefusesBadArguments) {
  EventSubscriptions subs;
  const Json bad_listen[] = {
      Json::object(),
      Json{{"event", ""}, {"handler", 1}},
      Json{{"event", "health update"}, {"handler", 1}},
      Json{{"event", "<script>"}, {"handler", 1}},
      Json{{"event", 5}, {"handler", 1}},
      Json{{"event", "tray:scan"}},
      Json{{"event", "tray:scan"}, {"handler", "1"}},
      Json{{"event", "tray:scan"}, {"handler", 1.5}},
      Json{{"event", "tray:scan"}, {"handler", 1}, {"target", "Any"}},
  };
  for (const Json& args : bad_listen)
    EXPECT_FALSE(subs.listen(args).has_value()) << json_dump(args);
  EXPECT_FALSE(subs.unlisten(Json{{"event", "tray:scan"}}).has_value());
  EXPECT_FALSE(subs.unlisten(Json{{"event", "a b"}, {"eventId", 1}}).has_value());
  EXPECT_TRUE(subs.receivers("tray:scan").empty());
}

}  // namespace
}  // namespace tidora
