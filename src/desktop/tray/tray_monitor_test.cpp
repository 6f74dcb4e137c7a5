/*
 * Tests the tray behaviour with recording fakes that all append to one shared log, so order across
 * the reader, events, icon and menu lines is checked as a single sequence. MonitorFixture wires
 * them into a HealthMonitor whose reader reports 12.5% CPU, 960 of 1000 MiB memory and one 100 GiB
 * volume. FakeApp and FakeWindows stand in for the shell to test the menu choices and the
 * show/hide toggle without real windows.
 */
#include "desktop/tray/tray_monitor.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/json.h"

namespace tidora {
namespace {

using Log = std::vector<std::string>;

class RecordingReader final : public SystemInfo {
 public:
  explicit RecordingReader(Log& log) : log_(log) {}
  void refresh_cpu() override { log_.push_back("refresh_cpu"); }
  void refresh_memory() override { log_.push_back("refresh_memory"); }
  float cpu_usage() const override { return cpu; }
  std::uint64_t total_memory() const override { return 1024ull * 1024 * 1000; }
  // 960 of 1000 MiB gives the 96.0% memory reading expected below.
  std::optional<std::uint64_t> used_memory() const override { return 1024ull * 1024 * 960; }
  std::vector<VolumeInfo> list_volumes() override {
    log_.push_back("list_volumes");
    // The expected event shows 10 GB used of 100, so 90 GiB here is the free space, giving 10.0%.
    return {VolumeInfo{"/", 100ull << 30, std::nullopt, 90ull << 30}};
  }
  float cpu = 12.5f;

 private:
  Log& log_;
};

class RecordingEvents final : public EventEmitter {
 public:
  explicit RecordingEvents(Log& log) : log_(log) {}
  void emit(std::string_view event, const Json& payload) override {
    log_.push_back(std::string(event) + " " + json_dump(payload));
  }

 private:
  Log& log_;
};

class RecordingIcon final : public TrayIconView {
 public:
  explicit RecordingIcon(Log& log) : log_(log) {}
  void set_title(std::string_view title) override { log_.push_back("title [" + std::string(title) + "]"); }
  void set_tooltip(std::string_view tooltip) override {
    log_.push_back("tooltip [" + std::string(tooltip) + "]");
  }

 private:
  Log& log_;
};

class RecordingItem final : public TrayMenuItem {
 public:
  RecordingItem(Log& log, std::string id) : log_(log), id_(std::move(id)) {}
  void set_text(std::string_view text) override { log_.push_back(id_ + " [" + std::string(text) + "]"); }

 private:
  Log& log_;
  std::string id_;
};

struct MonitorFixture {
  Log log;
  RecordingReader reader{log};
  RecordingEvents events{log};
  RecordingIcon icon{log};
  TrayInfoItems items;
  std::vector<std::string> languages{"en_US"};

  // Every slot is filled before any cycle runs; value() assumes the fresh mutex is not poisoned.
  MonitorFixture() {
    *items.health_header.lock().value() = std::make_shared<RecordingItem>(log, "health_header");
    *items.cpu_item.lock().value() = std::make_shared<RecordingItem>(log, "cpu_item");
    *items.mem_item.lock().value() = std::make_shared<RecordingItem>(log, "mem_item");
    *items.disk_item.lock().value() = std::make_shared<RecordingItem>(log, "disk_item");
  }
  HealthMonitor monitor() {
    // The lambda reads `languages` when called, so a test can change it after building the
    // monitor.
    return HealthMonitor{reader, events, &icon, &items, [this] { return languages; }};
  }
};

TEST(HealthMonitor, CycleRefreshesSendsThenWritesIconAndLinesInOrder) {
  MonitorFixture f;
  health_monitor_cycle(f.monitor());
  const Log expected = {
      "refresh_cpu",
      "refresh_memory",
      "refresh_cpu",  // the reading refreshes again; a second CPU refresh so soon is a no-op
      "refresh_memory",
      "list_volumes",
      "health:update {\"cpu_percent\":12.5,\"memory_used_mb\":960.0,\"memory_total_mb\":1000.0,"
      "\"memory_percent\":96.0,\"disk_used_gb\":10.0,\"disk_total_gb\":100.0,\"disk_percent\":10.0}",
      "title [!  96%]",
      "tooltip [Tidora\nCPU 12.5%   Memory 96.0%   Disk 10.0%]",
      "cpu_item [  ●  CPU  12.5%]",
      "mem_item [  ●  Memory  96.0%]",
      "disk_item [  ●  Disk  10.0%]",
      "health_header [System Status · Needs attention]",
  };
  EXPECT_EQ(f.log, expected);
}

TEST(HealthMonitor, PoisonedLineIsSkippedAndLanguageIsChosenEachCycle) {
  MonitorFixture f;
  // With mem_item poisoned, only three lines are written, so the last three log entries are cpu,
  // disk and header.
  f.items.mem_item.poison();
  f.languages = {"zh_CN.UTF-8"};
  health_monitor_cycle(f.monitor());
  Log lines(f.log.end() - 3, f.log.end());
  EXPECT_EQ(lines, (Log{"cpu_item [  ●  CPU  12.5%]", "disk_item [  ●  磁盘  10.0%]",
                        "health_header [系统状态 · 需要关注]"}));

  // Without the icon and the registered lines only the event goes out.
  f.log.clear();
  health_monitor_cycle(HealthMonitor{f.reader, f.events, nullptr, nullptr, {}});
  // Six entries: two refreshes by the cycle, the reading's refresh of CPU and memory, the volume
  // listing, then the event.
  ASSERT_EQ(f.log.size(), 6u);
  EXPECT_EQ(f.log.back().rfind("health:update ", 0), 0u);
}

TEST(HealthMonitor, LoopTakesAFirstSampleWaits300msThenCyclesEvery2s) {
  MonitorFixture f;
  std::vector<std::chrono::milliseconds> sleeps;
  health_monitor_loop(f.monitor(), [&](std::chrono::milliseconds wait) {
    sleeps.push_back(wait);
    f.log.push_back("sleep");
    // Sleep answers true twice and false on the third call, giving waits of 300 ms, 2 s and 2 s,
    // and therefore exactly two cycles.
    return sleeps.size() < 3;
  });
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(300),
                                                             std::chrono::seconds(2),
                                                             std::chrono::seconds(2)}));
  ASSERT_GE(f.log.size(), 2u);
  EXPECT_EQ(f.log[0], "refresh_cpu");
  EXPECT_EQ(f.log[1], "sleep");
  EXPECT_EQ(std::count(f.log.begin(), f.log.end(), "health_header [System Status · Needs attention]"), 2);
}

// Window control over a fake: which windows exist, which are visible and focused.
class FakeWindows final : public WindowControl {
 public:
  bool is_visible(std::string_view label) override { return exists(label) && visible; }
  bool is_focused(std::string_view label) override { return exists(label) && focused; }
  Status show(std::string_view label) override {
    actions.push_back("show " + std::string(label));
    // Showing a missing window fails, which is what stops show_main_then_emit from sending.
    if (!exists(label)) return std::unexpected(user_error_new(codes::kInternal, "no window"));
    visible = focused = true;
    return {};
  }
  Status hide(std::string_view label) override {
    actions.push_back("hide " + std::string(label));
    visible = focused = false;
    return {};
  }
  // Only the window labelled "main" exists, and only while has_main is set.
  bool exists(std::string_view label) const { return has_main && label == "main"; }

  bool has_main = true;
  bool visible = false;
  bool focused = false;
  std::vector<std::string> actions;
};

struct ExitCalled {
  int status;
};

class FakeApp final : public ShellApp {
 public:
  class Events final : public EventEmitter {
   public:
    void emit(std::string_view event, const Json& payload) override {
      sent.push_back(std::string(event) + " " + json_dump(payload));
    }
    std::vector<std::string> sent;
  };
  class NoMainThread final : public MainThread {
   public:
    // The tray handlers under test never post to the main thread, so any call fails.
    std::expected<void, std::string> post(Job) override { return std::unexpected("unused"); }
  };
  EventEmitter& events() override { return events_; }
  MainThread& main_thread() override { return main_thread_; }
  WindowControl& windows() override { return windows_; }
  // Throwing lets the test observe the exit status without ending the test process, and satisfies
  // [[noreturn]].
  [[noreturn]] void exit(int status) override { throw ExitCalled{status}; }

  Events events_;
  NoMainThread main_thread_;
  FakeWindows windows_;
};

TEST(TrayMenuEvent, ChoicesShowTheWindowAndSendTheirEvents) {
  struct Case {
    std::string id;
    bool has_main;
    std::vector<std::string> actions;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"open", true, {"show main"}, {}},
      {"scan", true, {"show main"}, {"tray:scan null"}},
      {"optimize", true, {"show main"}, {"tray:optimize null"}},
      {"scan", false, {"show main"}, {}},  // no window: nothing to send to
      {"about", true, {}, {}},
      {"cpu_item", true, {}, {}},
      {"", true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    FakeApp app;
    app.windows_.has_main = c.has_main;
    on_tray_menu_event(app, c.id);
    EXPECT_EQ(app.windows_.actions, c.actions);
    EXPECT_EQ(app.events_.sent, c.sent);
  }
}

TEST(TrayMenuEvent, QuitEndsWithStatusZero) {
  FakeApp app;
  try {
    on_tray_menu_event(app, "quit");
    FAIL() << "quit returned";
  } catch (const ExitCalled& exit) {
    EXPECT_EQ(exit.status, 0);
  }
}

TEST(TrayToggle, HidesOnlyAVisibleFocusedWindow) {
  struct Case {
    bool has_main, visible, focused;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {true, true, true, {"hide main"}},
      {true, true, false, {"show main"}},  // visible behind another application: focus it
      {true, false, false, {"show main"}},
      {false, false, false, {"show main"}},  // missing: the failed show is ignored
  };
  for (const Case& c : cases) {
    // The trace prints the three flags as digits, for example "110" for visible but not focused.
    SCOPED_TRACE(testing::Message() << c.has_main << c.visible << c.focused);
    FakeApp app;
    app.windows_.has_main = c.has_main;
    app.windows_.visible = c.visible;
    app.windows_.focused = c.focused;
    on_tray_toggle(app);
    EXPECT_EQ(app.windows_.actions, c.actions);
  }
}

}  // namespace
}  // namespace tidora
