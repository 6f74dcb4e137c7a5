/*
 * Drives the router through fake platform services that log what they are asked, and through a
 * temp folder for start at login. Each call() builds a fresh router from the fixture's services,
 * parses the arguments as JSON and records the reply. run_blocking runs jobs at once, so every
 * reply is in before call() returns. The tables then compare the reply kind, the body and the
 * services' log for each command.
 */
#include "desktop/services/service_router.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using testing::TempDir;

// answered stays false if the router never calls respond.
struct Answer {
  bool answered = false;
  Reply reply;
};

class RouterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.notify = [this](const std::string& title, const std::string& body) -> ServiceResult {
      log_.push_back("notify " + title + " / " + body);
      return {};
    };
    services_.open_url = [this](const std::string& url) -> ServiceResult {
      log_.push_back("open " + url);
      // Lets the table show a service failure passed on as a plain-text rejection.
      if (url.starts_with("mailto:")) return std::unexpected("no mail program");
      return {};
    };
    // Always fails, since a real restart returns only on failure; the router must pass the text
    // on.
    services_.restart = [this]() -> ServiceResult {
      log_.push_back("restart");
      return std::unexpected("exec failed");
    };
    services_.autostart = std::make_shared<Autostart>("Tidora", "/opt/Tidora", dir_ / "autostart");
    UpdaterOptions options = updater_options(app_config(), dir_ / "Tidora");
    // A non-HTTPS endpoint, so check is refused before any download is attempted.
    options.endpoints = {"http://127.0.0.1:9/latest.json"};
    services_.updater = std::make_shared<Updater>(options);
    // Inline runner: the updater and notify jobs answer before call() returns.
    services_.run_blocking = [](std::move_only_function<void()> job) { job(); };
  }

  Answer call(const std::string& command, const std::string& args = "{}",
              std::vector<ShellService> registered = all_services()) {
    // A new router for each call, so nothing the updater remembers between calls carries over from
    // one case to the next.
    const auto router = make_service_router(app_config(), std::move(registered), services_);
    Answer answer;
    PageCall page_call{command, "main", std::make_shared<const Json>(Json::parse(args)),
                       [&answer](Reply reply) {
                         answer.answered = true;
                         answer.reply = std::move(reply);
                       }};
    // Callback messages are logged, so a test can see progress events sent to the page.
    router->call(std::move(page_call), [this](std::int64_t id, const Json& message) {
      log_.push_back("callback " + std::to_string(id) + " " + json_dump(message));
    });
    return answer;
  }

  // Every service the router knows, so only the command decides the reply.
  static std::vector<ShellService> all_services() {
    return {ShellService::OsInfo, ShellService::ShellCommands, ShellService::Process,
            ShellService::Notifications, ShellService::Opener, ShellService::Autostart,
            ShellService::Updater};
  }

  TempDir dir_;
  PlatformServices services_;
  std::vector<std::string> log_;
};

TEST_F(RouterFixture, AnswersEachServiceCommand) {
  struct Case {
    std::string command;
    std::string args;
    Reply::Kind kind;
    std::string body;
    std::vector<std::string> log;
  };
  // The fake services' log shows which cases reached a service; refusals the router makes itself,
  // such as the allow-list or argument checks, leave it empty.
  const Case cases[] = {
      {"plugin:app|version", "{}", Reply::Kind::Ok, "\"1.0.1\"", {}},
      {"plugin:notification|is_permission_granted", "{}", Reply::Kind::Ok, "true", {}},
      {"plugin:notification|request_permission", "{}", Reply::Kind::Ok, "\"granted\"", {}},
      {"plugin:notification|notify", R"({"options":{"title":"清理完成","body":"1 GB"}})",
       Reply::Kind::Ok, "null", {"notify 清理完成 / 1 GB"}},
      {"plugin:notification|notify", R"({"options":{"title":"T"}})", Reply::Kind::Ok, "null",
       {"notify T / "}},
      {"plugin:notification|notify", R"({"options":{"body":"b"}})", Reply::Kind::RejectText,
       "invalid args `options.title` for command `notify`: expected a text", {}},
      {"plugin:opener|open_url", R"({"url":"https://example.org/"})", Reply::Kind::Ok, "null",
       {"open https://example.org/"}},
      {"plugin:opener|open_url", R"({"url":"mailto:a@b"})", Reply::Kind::RejectText,
       "no mail program", {"open mailto:a@b"}},
      {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", Reply::Kind::RejectText,
       "Not allowed to open url file:///etc/passwd", {}},
      {"plugin:opener|open_url", R"({"url":7})", Reply::Kind::RejectText,
       "invalid args `url` for command `open_url`: expected a text", {}},
      {"plugin:process|restart", "{}", Reply::Kind::RejectText, "exec failed", {"restart"}},
      {"plugin:os|platform", "{}", Reply::Kind::RejectText,
       "the operating-system information service is not offered to the page", {}},
      {"plugin:shell|execute", R"({"program":"sh"})", Reply::Kind::RejectText,
       "the shell-command service is not offered to the page", {}},
      {"plugin:app|name", "{}", Reply::Kind::RejectText, "Command plugin:app|name not found", {}},
      {"plugin:notification|cancel", "{}", Reply::Kind::RejectText,
       "Command plugin:notification|cancel not found", {}},
      {"plugin:tray|new", "{}", Reply::Kind::RejectText, "Command plugin:tray|new not found", {}},
      {"get_system_health", "{}", Reply::Kind::RejectText, "Command get_system_health not found", {}},
      {"plugin:updater|check", "{}", Reply::Kind::RejectText,
       "refusing a non-HTTPS address: http://127.0.0.1:9/latest.json", {}},
      {"plugin:updater|download_and_install", "{}", Reply::Kind::RejectText,
       "invalid args `onEvent` for command `download_and_install`: expected a callback id", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    // The log belongs to the fixture, so each case starts it empty.
    log_.clear();
    const Answer answer = call(c.command, c.args);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.reply.kind, c.kind);
    EXPECT_EQ(answer.reply.body, c.body);
    EXPECT_EQ(log_, c.log);
  }
}

TEST_F(RouterFixture, AutostartRoundTrip) {
  // The enabled state persists across the separate routers through the shared Autostart and its
  // file under the temp folder.
  EXPECT_EQ(call("plugin:autostart|is_enabled").reply.body, "false");
  EXPECT_EQ(call("plugin:autostart|enable").reply.body, "null");
  EXPECT_EQ(call("plugin:autostart|is_enabled").reply.body, "true");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "autostart/Tidora.desktop"));
  EXPECT_EQ(call("plugin:autostart|disable").reply.body, "null");
  EXPECT_EQ(call("plugin:autostart|is_enabled").reply.body, "false");

  // Without a home folder there is no Autostart; the command is known but refused.
  services_.autostart.reset();
  const Answer none = call("plugin:autostart|enable");
  EXPECT_EQ(none.reply.kind, Reply::Kind::RejectText);
}

TEST_F(RouterFixture, ServicesThatWereNotRegisteredAreUnknown) {
  // Only registered services are served: with just Process listed, notify is unknown and the fake
  // never runs.
  const Answer answer = call("plugin:notification|notify", R"({"options":{"title":"T"}})",
                             {ShellService::Process});
  EXPECT_EQ(answer.reply.body, "Command plugin:notification|notify not found");
  EXPECT_TRUE(log_.empty());
  // The application's version belongs to the shell itself.
  EXPECT_EQ(call("plugin:app|version", "{}", {}).reply.body, "\"1.0.1\"");
}

}  // namespace
}  // namespace tidora
