/*
 * Uses googletest to check the tray texts. One threshold table drives the status, title and header
 * together. Further tests check fixed decimals, language choice by table address and the eleven
 * menu entries. The last test checks that ShownText skips repeated texts and retries one that
 * failed to show.
 */
#include "desktop/tray/tray_texts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tidora {
namespace {

// Sets only the three percentages; every other field of SystemHealth keeps its default.
SystemHealth reading(float cpu, float memory, float disk) {
  SystemHealth health;
  health.cpu_percent = cpu;
  health.memory_percent = memory;
  health.disk_percent = disk;
  return health;
}

TEST(TrayStatus, StatusTitleAndHeaderFollowTheThresholds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float cpu, memory, disk;
    HealthStatus status;
    std::string title;
    std::string header;
  };
  // The figures sit on the limits and just below them: 59.99, 84.99 and 89.99 stay Normal, while
  // exactly 60, 85 or 90 turns Busy.
  const Case cases[] = {
      {95, 40, 10, HealthStatus::Attention, "!  95%", "System Status · Needs attention"},
      // The disk alone raises the status but the title shows the larger of CPU and memory.
      {10, 40, 96, HealthStatus::Attention, "!  40%", "System Status · Needs attention"},
      {60.0f, 10, 10, HealthStatus::Busy, " 60%", "System Status · Busy"},
      {59.99f, 84.99f, 89.99f, HealthStatus::Normal, "", "System Status · Normal"},
      {10, 85, 10, HealthStatus::Busy, " 10%", "System Status · Busy"},
      {10, 10, 90, HealthStatus::Busy, " 10%", "System Status · Busy"},
      {89.99f, 94.99f, 94.99f, HealthStatus::Busy, " 90%", "System Status · Busy"},
      {100, 100, 100, HealthStatus::Attention, "! 100%", "System Status · Needs attention"},
      // A CPU figure that is not a number neither raises the status nor wins the title.
      {nan, 96, 10, HealthStatus::Attention, "!  96%", "System Status · Needs attention"},
      {nan, nan, nan, HealthStatus::Normal, "", "System Status · Normal"},
  };
  for (const Case& c : cases) {
    // Labels a failure with the case's three figures, so the failing row can be found.
    SCOPED_TRACE(testing::Message() << c.cpu << " " << c.memory << " " << c.disk);
    const SystemHealth health = reading(c.cpu, c.memory, c.disk);
    EXPECT_EQ(health_status(health), c.status);
    EXPECT_EQ(tray_title(health), c.title);
    EXPECT_EQ(tray_header(tray_labels_english(), health_status(health)), c.header);
  }
}

TEST(TrayStatus, ReadingLinesAndTooltipUseFixedDecimals) {
  EXPECT_EQ(tray_reading_line("CPU", 3.14159f), "  ●  CPU   3.1%");
  EXPECT_EQ(tray_reading_line("CPU", 100.0f), "  ●  CPU  100.0%");
  EXPECT_EQ(tray_reading_line("内存", 42.25f), "  ●  内存  42.2%");  // exact tie rounds to even
  // 99.96 rounds to 100.0 with one decimal, so the disk shows "100.0%".
  EXPECT_EQ(tray_tooltip(tray_labels_english(), reading(3.14159f, 50.0f, 99.96f)),
            "Tidora\nCPU 3.1%   Memory 50.0%   Disk 100.0%");
  EXPECT_EQ(tray_tooltip(tray_labels_chinese(), reading(1, 2, 3)),
            "Tidora\nCPU 1.0%   内存 2.0%   磁盘 3.0%");
  EXPECT_EQ(tray_header(tray_labels_chinese(), HealthStatus::Busy), "系统状态 · 运行中");
}

TEST(TrayLabelsFor, ChineseOnlyForAFirstLanguageStartingWithZh) {
  struct Case {
    std::vector<std::string> languages;
    bool chinese;
  };
  // Only the first language counts, so {"en_US", "zh_CN"} gives English. "z" and "" are too short,
  // and an empty list falls back to English.
  const Case cases[] = {
      {{"zh-CN"}, true},     {{"ZH_tw"}, true},       {{"zh"}, true},
      {{"z"}, false},        {{""}, false},           {{"en_US"}, false},
      {{"fr"}, false},       {{}, false},             {{"en_US", "zh_CN"}, false},
      {{"zh_CN.UTF-8", "zh_CN", "C"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.languages.empty() ? "(none)" : c.languages.front());
    const TrayLabels& labels = tray_labels_for(c.languages);
    // Comparing addresses shows that tray_labels_for returns one of the two static tables itself,
    // not a copy.
    EXPECT_EQ(&labels, c.chinese ? &tray_labels_chinese() : &tray_labels_english());
  }
}

TEST(TrayMenu, ElevenEntriesWithIdsTextsAndStates) {
  const std::vector<TrayMenuEntry> expected = {
      {"health_header", "System Status", false, false},
      {"cpu_item", "  CPU:    —", false, false},
      {"mem_item", "  Memory:   —", false, false},
      {"disk_item", "  Disk:   —", false, false},
      {"", "", false, true},
      {"open", "Open Tidora", true, false},
      {"scan", "Scan Now", true, false},
      {"optimize", "One-Click Optimize (safe items)", true, false},
      {"", "", false, true},
      {"about", "About Tidora v1.0.1", false, false},
      {"quit", "Quit Tidora", true, false},
  };
  // The defaulted operator== compares id, text, enabled and separator, so every flag of all eleven
  // entries is checked.
  EXPECT_EQ(tray_menu_entries(tray_labels_english()), expected);

  const auto chinese = tray_menu_entries(tray_labels_chinese());
  // ASSERT stops the test here, so the indexing below never reads past a shorter list.
  ASSERT_EQ(chinese.size(), 11u);
  EXPECT_EQ(chinese[2].text, "  内存:   —");
  EXPECT_EQ(chinese[7].text, "一键优化（安全项）");
  EXPECT_EQ(chinese[9].text, "关于 Tidora v1.0.1");
}

// The monitor writes every label every 2 seconds; only a change, or a text that did not show,
// reaches the panel.
TEST(ShownText, ShowsOnlyAChangedTextAndRetriesOneThatDidNotShow) {
  ShownText label;
  std::vector<std::string> shown;
  bool works = true;
  auto show = [&](std::string text) {
    if (works) shown.push_back(text);
    return works;
  };
  // Trace: "CPU 3%" shows, and its repeat is skipped. "CPU 4%" shows. "CPU 5%" fails, so the
  // stored text stays "CPU 4%". The next "CPU 5%" is tried again and shows, and its repeat is
  // skipped. "CPU 4%" then differs from the stored text and shows again.
  label.replace("CPU 3%", show);
  label.replace("CPU 3%", show);
  label.replace("CPU 4%", show);
  works = false;
  label.replace("CPU 5%", show);
  works = true;
  label.replace("CPU 5%", show);
  label.replace("CPU 5%", show);
  label.replace("CPU 4%", show);
  EXPECT_EQ(shown, (std::vector<std::string>{"CPU 3%", "CPU 4%", "CPU 5%", "CPU 4%"}));
}

}  // namespace
}  // namespace tidora
