/*
 * Tests the page bridge one stage at a time. It checks which URIs count as the own page, how calls
 * are routed or refused by origin, window and permission, and how page messages are read,
 * including the nesting limit. It then checks the reply envelopes and callback scripts, and the
 * listen, deliver and unlisten cycle of EventSubscriptions with its argument checks.
 */
#include "desktop/page_bridge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "desktop/app_config.h"

namespace tidora {
namespace {

// Only the exact origin followed by '/' counts. A port, a user part, a longer host, another
// scheme, or the origin hidden inside another URL's path are all refused.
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
  // Plugin commands rely on the permission table from app_config(), and "main" is the window
  // listed there. The refused plugin rows are ones that table does not allow, while the refused
  // non-plugin rows fail on origin or window before any permission lookup.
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
      // Every refusal text must name the command it refused.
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

  // Covers empty text, non-JSON, a non-object top level, a missing, empty or non-string cmd, and
  // args that are an array or a string.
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

TEST(PageBridge, ReplyEnvelopes) {
  // A value travels as JSON text inside the envelope, exactly as the body had it.
  EXPECT_EQ(reply_envelope(Reply{Reply::Kind::Ok, R"("developer_id")"}),
            R"({"ok":true,"json":"\"developer_id\""})");
  // An empty Ok body reaches the page as the JSON text null.
  EXPECT_EQ(reply_envelope(Reply{Reply::Kind::Ok, ""}), R"({"ok":true,"json":"null"})");
  // Non-ASCII text, a newline, quotes and a float survive the trip because the value travels as
  // one JSON string and comes out byte for byte.
  const std::string value = json_dump(Json{{"snapshot_id", "ab"}, {"name", "访达\n\"x\""}, {"n", 1.5}});
  const Json carried = Json::parse(reply_envelope(Reply{Reply::Kind::Ok, value}));
  EXPECT_EQ(carried["ok"], true);
  EXPECT_EQ(carried["json"], value);
  EXPECT_EQ(reply_envelope(reply_text(R"(Command "x" not found)")),
            R"({"ok":false,"error":"Command \"x\" not found"})");
  EXPECT_EQ(reply_envelope(Reply{Reply::Kind::RejectError, R"({"code":"internal","message":"m"})"}),
            R"({"ok":false,"error":{"code":"internal","message":"m"}})");
  // A body that is not JSON never reaches the page as a value.
  for (const Reply::Kind kind : {Reply::Kind::Ok, Reply::Kind::RejectError}) {
    // The body {"a": is cut off, so both kinds fall back to the fixed internal error.
    const Json broken = Json::parse(reply_envelope(Reply{kind, R"({"a":)"}));
    EXPECT_EQ(broken["ok"], false);
    EXPECT_EQ(broken["error"], "internal: the reply is not JSON");
  }
}

TEST(PageBridge, CallbackScriptCarriesIdAndMessage) {
  EXPECT_EQ(callback_script(7, Json{{"event", "tray:scan"}, {"id", 2}, {"payload", nullptr}}),
            "window.__TIDORA_IPC_CALLBACK__ && window.__TIDORA_IPC_CALLBACK__(7, "
            R"({"event":"tray:scan","id":2,"payload":null});)");
}

TEST(EventSubscriptions, ListenDeliverUnlisten) {
  EventSubscriptions subs;
  auto a =
      subs.listen(Json{{"event", "health:update"}, {"target", {{"kind", "Any"}}}, {"handler", 4}});
  // A handler written as 9.0 is taken as the integer 9, as the receivers check below shows.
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

  // Removing a's id leaves only b's delivery for health:update.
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
  // Each row breaks one rule: no fields, an empty event, a space or '<' in the name, a non-string
  // event, a missing handler, a string handler, a fractional handler, and a target that is a
  // string.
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
  // Failed listen calls must not leave a subscription behind.
  EXPECT_TRUE(subs.receivers("tray:scan").empty());
}

}  // namespace
}  // namespace tidora
