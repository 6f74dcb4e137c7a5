/*
 * Tests for the desktop start-up: `desktop_hooks` is driven directly with a fake application whose
 * windows, events and main thread only record or refuse, and `run` is driven through a recording
 * shell backend that runs the set-up step and one page call. Every fixture points HOME at a
 * temporary folder, so `open_database` creates its store there and the tests can check whether and
 * when it appeared. The paths that end the process, closing without a tray and a second start, are
 * checked as death tests against their exit status.
 */
#include "desktop/start/desktop_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/json.h"
#include "desktop/app_config.h"
#include "desktop/app_state.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/state_registry.h"
#include "desktop/tray/tray_monitor.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Keeps only the event names; payloads are dropped.
class RecordingEmitter final : public EventEmitter {
 public:
  void emit(std::string_view event, const Json&) override { events.emplace_back(event); }
  std::vector<std::string> events;
};

// Refuses every job, so nothing handed to the main thread runs in these tests.
class NoMainThread final : public MainThread {
 public:
  std::expected<void, std::string> post(Job) override { return std::unexpected(std::string("no loop")); }
};

// Reports every window as visible and focused; `hide` records the label before checking `fail`, so
// a failed hide still shows up in `hidden`.
class RecordingWindows final : public WindowControl {
 public:
  bool is_visible(std::string_view) override { return true; }
  bool is_focused(std::string_view) override { return true; }
  Status show(std::string_view label) override {
    shown.emplace_back(label);
    return {};
  }
  Status hide(std::string_view label) override {
    hidden.emplace_back(label);
    if (fail) return std::unexpected(user_error_new(codes::kInternal, "cannot hide"));
    return {};
  }
  std::vector<std::string> hidden;
  std::vector<std::string> shown;
  bool fail = false;
};

class FakeApp final : public ShellApp {
 public:
  EventEmitter& events() override { return emitter; }
  MainThread& main_thread() override { return main; }
  WindowControl& windows() override { return window_control; }
  // Ends the process at once without exit handlers, which lets the death tests read the status
  // that the close handler passed.
  [[noreturn]] void exit(int status) override { std::_Exit(status); }
  RecordingEmitter emitter;
  NoMainThread main;
  RecordingWindows window_control;
};

struct Marker {
  int value = 0;
};

// Registration is keyed by type: the first record of a type wins, `manage` reports false for later
// ones, and the refused pointer is released (its use count is back to 1).
TEST(StateRegistryTest, ASecondRegistrationKeepsTheFirst) {
  StateRegistry states;
  EXPECT_EQ(states.get<Marker>(), nullptr);
  auto first = std::make_shared<Marker>(Marker{1});
  auto second = std::make_shared<Marker>(Marker{2});
  EXPECT_TRUE(states.manage(first));
  EXPECT_FALSE(states.manage(second));
  EXPECT_EQ(states.get<Marker>(), first);
  EXPECT_EQ(second.use_count(), 1) << "the refused record is not kept";
  EXPECT_EQ(states.get<int>(), nullptr) << "looked up by type";
}

// Members are initialised in declaration order, so HOME already points at the temporary folder
// when the constructor body opens the database.
class HooksTest : public ::testing::Test {
 protected:
  HooksTest() : home_env_("HOME", home_.str()) {
    auto db = open_database();
    EXPECT_TRUE(db.has_value());
    db_ = share_database(std::move(*db));
    dispatcher_ = std::make_shared<Dispatcher>(states_, runtime_);
  }
  TempDir home_;
  ScopedEnv home_env_;
  SharedDatabase db_;
  StateRegistry states_;
  Runtime runtime_{Runtime::Options{1}};
  std::shared_ptr<Dispatcher> dispatcher_;
  FakeApp app_;
};

// The second set-up run keeps the AppState from the first but calls the tray starter again, hence
// two starts and the same state pointer.
TEST_F(HooksTest, SetupRegistersTheStateOnceThenStartsTheTray) {
  int tray_starts = 0;
  ShellHooks hooks = desktop_hooks(db_, states_, dispatcher_, [&](ShellApp& app) -> Status {
    EXPECT_EQ(&app, &app_);
    EXPECT_NE(states_.get<AppState>(), nullptr) << "the state exists before the tray starts";
    ++tray_starts;
    return {};
  }, nullptr);
  ASSERT_TRUE(hooks.setup(app_).has_value());
  const auto state = states_.get<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->db, db_) << "the state shares the start-up connection";
  EXPECT_TRUE(state->registry.lock().value()->snapshots().empty());
  EXPECT_FALSE((*state->system->lock().value()).processes->processes().empty()) << "refreshed once";

  ASSERT_TRUE(hooks.setup(app_).has_value());
  EXPECT_EQ(states_.get<AppState>(), state);
  EXPECT_EQ(tray_starts, 2);
}

// The set-up step returns the tray starter's error unchanged, message included.
TEST_F(HooksTest, ATrayFailureFailsTheSetupStep) {
  ShellHooks hooks = desktop_hooks(db_, states_, dispatcher_, [](ShellApp&) -> Status {
    return std::unexpected(user_error_new(codes::kInternal, "no icon"));
  }, nullptr);
  const auto done = hooks.setup(app_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "no icon");
}

// The tray starter registers a TrayPresence whose `shown` reads `tray_shown`, so the test can
// switch the icon off between events.
TEST_F(HooksTest, ClosingHidesTheWindowWhileTheTrayIconShowsAndEndsTheProgramOtherwise) {
  bool tray_shown = true;
  ShellHooks hooks = desktop_hooks(db_, states_, dispatcher_, [&](ShellApp&) -> Status {
    states_.manage(std::make_shared<TrayPresence>(TrayPresence{[&] { return tray_shown; }}));
    return {};
  }, nullptr);
  ASSERT_TRUE(hooks.setup(app_).has_value());
  WindowEvent other{"main", WindowEvent::Kind::Other, false};
  hooks.on_window_event(other);
  // Events other than a close request leave `prevent_close` unset and hide nothing.
  EXPECT_FALSE(other.prevent_close);
  EXPECT_TRUE(app_.window_control.hidden.empty());

  // The hide result is discarded by the handler, so a failing hide must not change the outcome.
  app_.window_control.fail = true;
  WindowEvent close{"main", WindowEvent::Kind::CloseRequested, false};
  hooks.on_window_event(close);
  EXPECT_TRUE(close.prevent_close) << "a failed hide still keeps the window";
  EXPECT_EQ(app_.window_control.hidden, (std::vector<std::string>{"main"}));

  // The tray went (a panel that ended): nothing would lead back to a hidden window.
  tray_shown = false;
  // The threadsafe style re-runs the test binary for the death test instead of forking this
  // process, so the steps above run again in the child before the close event.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hooks.on_window_event(close), ::testing::ExitedWithCode(0), "");
}

// No tray starter means no TrayPresence is ever registered, so the handler takes the exit path on
// the first close.
TEST_F(HooksTest, WithoutATrayIconClosingEndsTheProgram) {
  ShellHooks hooks = desktop_hooks(db_, states_, dispatcher_, nullptr, nullptr);
  ASSERT_TRUE(hooks.setup(app_).has_value());
  WindowEvent close{"main", WindowEvent::Kind::CloseRequested, false};
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hooks.on_window_event(close), ::testing::ExitedWithCode(0), "");
}

// `invoke` reports whether the dispatcher knows the command; a known one answers through the
// call's reply callback.
TEST_F(HooksTest, TheCommandHandlerIsTheDispatcher) {
  ShellHooks hooks = desktop_hooks(db_, states_, dispatcher_, nullptr, nullptr);
  ASSERT_TRUE(hooks.setup(app_).has_value());
  std::string body;
  PageCall known{"get_build_flavor", "main", std::make_shared<const Json>(Json::object()),
                 [&](Reply reply) { body = reply.body; }};
  EXPECT_TRUE(hooks.invoke(known));
  EXPECT_EQ(body, R"("developer_id")");
  PageCall unknown{"nope", "main", std::make_shared<const Json>(Json::object()), [](Reply) {}};
  EXPECT_FALSE(hooks.invoke(unknown));
}

// A shell that records what start-up hands it, runs the set-up step and one page call, then
// returns as a shell whose loop ended would.
class RecordingBackend final : public ShellBackend {
 public:
  // What the recording backend saw, filled in during `run` and read by the test afterwards.
  struct Seen {
    InstanceRole role = InstanceRole::First;
    std::string claimed;
    bool store_at_claim = false;
    std::vector<ShellService> services;
    std::string product;
    bool setup_ok = false;
    Reply whitelist;
  };
  explicit RecordingBackend(Seen& seen, std::filesystem::path store) : seen_(seen), store_(std::move(store)) {}
  std::expected<InstanceRole, std::string> claim_instance(std::string_view identifier) override {
    seen_.claimed = identifier;
    // Checks for the store file at claim time, which is how the test proves the claim comes before
    // the store opens.
    seen_.store_at_claim = std::filesystem::exists(store_);
    return seen_.role;
  }
  void add_service(ShellService service) override { seen_.services.push_back(service); }
  // The reply arrives through the call's callback, so a promise carries it back; `get` waits until
  // the callback sets it.
  std::expected<void, std::string> run(ShellHooks hooks, const AppConfig& config) override {
    seen_.product = config.product_name;
    seen_.setup_ok = hooks.setup(app_).has_value();
    std::promise<Reply> answered;
    PageCall call{"get_whitelist", "main", std::make_shared<const Json>(Json::object()),
                  [&](Reply reply) { answered.set_value(std::move(reply)); }};
    if (hooks.invoke(call)) seen_.whitelist = answered.get_future().get();
    return {};
  }

 private:
  Seen& seen_;
  std::filesystem::path store_;
  FakeApp app_;
};

// The store location that `open_database` is expected to use under the given HOME.
std::filesystem::path store_below(const TempDir& home) {
  return home.path() / "Library/Application Support/Tidora/tidora.db";
}

TEST(RunTest, ClaimsTheInstanceOpensTheStoreThenHandsTheShellItsServicesHooksAndConfiguration) {
  TempDir home;
  ScopedEnv home_env("HOME", home.str());
  RecordingBackend::Seen seen;
  int tray_starts = 0;
  DesktopParts parts;
  parts.make_shell = [&] { return std::make_unique<RecordingBackend>(seen, store_below(home)); };
  parts.start_tray = [&](ShellApp&) -> Status {
    ++tray_starts;
    return {};
  };
  char program[] = "Tidora";
  // An argument that only begins with the self-check switch must not trigger it: the switch test
  // compares whole strings, so `run` goes on to a normal start.
  char verbose[] = "--probe-sandboxx";
  char* argv[] = {program, verbose, nullptr};
  run(2, argv, std::move(parts));

  EXPECT_EQ(seen.claimed, "com.quillon.tidora");
  EXPECT_FALSE(seen.store_at_claim) << "the instance is claimed before the store opens";
  EXPECT_TRUE(std::filesystem::exists(store_below(home)));
  EXPECT_EQ(seen.services, (std::vector<ShellService>{ShellService::OsInfo, ShellService::ShellCommands,
                                                       ShellService::Process, ShellService::Notifications,
                                                       ShellService::Opener, ShellService::Autostart,
                                                       ShellService::Updater}));
  EXPECT_EQ(seen.product, app_config().product_name);
  EXPECT_TRUE(seen.setup_ok);
  EXPECT_EQ(tray_starts, 1);
  EXPECT_EQ(seen.whitelist.kind, Reply::Kind::Ok);
  // A freshly created store has an empty whitelist, serialised as an empty JSON array.
  EXPECT_EQ(seen.whitelist.body, "[]");
  // `run` registers into the process-wide `app_states()` registry, not a local one.
  EXPECT_NE(app_states().get<AppState>(), nullptr);
}

// A start that finds another instance: it must end inside run, and say so if it does not.
void start_as_second_instance(const TempDir& home) {
  RecordingBackend::Seen seen;
  seen.role = InstanceRole::HandedOver;
  DesktopParts parts;
  parts.make_shell = [&] { return std::make_unique<RecordingBackend>(seen, store_below(home)); };
  parts.start_tray = [](ShellApp&) -> Status {
    std::fputs("tray started\n", stderr);
    return {};
  };
  char program[] = "Tidora";
  char* argv[] = {program, nullptr};
  run(1, argv, std::move(parts));
  std::fputs("run returned\n", stderr);
  std::exit(7);
}

// A second start in the session ends with status 0 once the running instance was asked to
// show itself: no store, no services, no set-up step, no tray.
TEST(RunDeathTest, ASecondStartHandsOverAndStartsNothing) {
  TempDir home;
  ScopedEnv home_env("HOME", home.str());
  // "^$" requires empty standard error: neither the tray starter nor the fallback after `run` may
  // have written anything.
  EXPECT_EXIT(start_as_second_instance(home), ::testing::ExitedWithCode(0), "^$");
  // No Library folder under the temporary HOME means the store path was never created.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Library")) << "the store was opened";
}

// `on_another_start` must exist and, once set-up has stored the application, shows the window
// labelled "main".
TEST_F(HooksTest, AnotherStartShowsTheMainWindow) {
  ShellHooks hooks = desktop_hooks(db_, states_, dispatcher_, nullptr, nullptr);
  ASSERT_TRUE(hooks.on_another_start);
  ASSERT_TRUE(hooks.setup(app_).has_value());
  hooks.on_another_start();
  EXPECT_EQ(app_.window_control.shown, (std::vector<std::string>{"main"}));
}

}  // namespace
}  // namespace tidora
