/*
 * Builds every text the menu-bar icon shows from a SystemHealth reading. Two function-local label
 * tables, one chosen by the user's first preferred language, hold the words at the positions of
 * TrayLabel. health_status turns a reading into one of three levels, and tray_title and
 * tray_header follow that level. The tooltip and the reading lines print the raw percentages.
 * Beyond the two tables, no function keeps state.
 */
#include "desktop/tray/tray_texts.h"

#include <fmt/format.h>

#include <cmath>

namespace tidora {

const TrayLabels& tray_labels_english() {
  // A function-local static is built once, on the first call, and lives until exit, so the
  // string_views in TrayLabels that point at these literals stay valid. The order of the texts
  // must match the TrayLabel enum.
  static const TrayLabels labels{{
      "System Status",
      "CPU",
      "Memory",
      "Disk",
      "Open Tidora",
      "Scan Now",
      "One-Click Optimize (safe items)",
      "Quit Tidora",
      "Normal",
      "Busy",
      "Needs attention",
      "About Tidora",
  }};
  return labels;
}

// Same order as the English table; callers and tests tell the two tables apart by their address.
const TrayLabels& tray_labels_chinese() {
  static const TrayLabels labels{{
      "系统状态",
      "CPU",
      "内存",
      "磁盘",
      "打开 Tidora",
      "立即扫描",
      "一键优化（安全项）",
      "退出 Tidora",
      "正常",
      "运行中",
      "需要关注",
      "关于 Tidora",
  }};
  return labels;
}

// Only the front language decides: {"en_US", "zh_CN"} gives English. The first two bytes are
// compared without regard to case, so "ZH_tw" gives Chinese, while "z" and "" are too short.
const TrayLabels& tray_labels_for(std::span<const std::string> preferred_languages) {
  if (preferred_languages.empty()) return tray_labels_english();
  const std::string& first = preferred_languages.front();
  if (first.size() >= 2 && (first[0] == 'z' || first[0] == 'Z') &&
      (first[1] == 'h' || first[1] == 'H')) {
    return tray_labels_chinese();
  }
  return tray_labels_english();
}

HealthStatus health_status(const SystemHealth& health) {
  // Comparisons with NaN are false, so an unreadable figure never raises the status.
  const float cpu = health.cpu_percent;
  const float memory = health.memory_percent;
  const float disk = health.disk_percent;
  // Attention is tested before Busy because every attention reading also passes the busy limits;
  // CPU 95 must give Attention, not Busy.
  if (cpu >= 90.0f || memory >= 95.0f || disk >= 95.0f) return HealthStatus::Attention;
  if (cpu >= 60.0f || memory >= 85.0f || disk >= 90.0f) return HealthStatus::Busy;
  return HealthStatus::Normal;
}

std::string tray_title(const SystemHealth& health) {
  switch (health_status(health)) {
    case HealthStatus::Attention:
      // fmax ignores a NaN operand: the readable figure wins.
      return fmt::format("! {:>3.0f}%", std::fmax(health.cpu_percent, health.memory_percent));
    case HealthStatus::Busy:
      // Busy shows CPU even when memory or disk raised the level: CPU 10 with memory 85 gives "
      // 10%". Width 3 with no decimals rounds 89.99 to " 90".
      return fmt::format("{:>3.0f}%", health.cpu_percent);
    case HealthStatus::Normal:
      break;
  }
  // Normal breaks out of the switch to here and shows no title.
  return {};
}

std::string tray_tooltip(const TrayLabels& labels, const SystemHealth& health) {
  // One decimal and no padding, unlike the reading lines.
  return fmt::format("Tidora\n{} {:.1f}%   {} {:.1f}%   {} {:.1f}%", labels[TrayLabel::Cpu],
                     health.cpu_percent, labels[TrayLabel::Memory], health.memory_percent,
                     labels[TrayLabel::Disk], health.disk_percent);
}

std::string tray_reading_line(std::string_view label, float percent) {
  // Width 4 pads short values only: 3.14159 gives " 3.1", while 100 gives "100.0", wider than 4
  // and not cut.
  return fmt::format("  ●  {}  {:>4.1f}%", label, percent);
}

std::string tray_header(const TrayLabels& labels, HealthStatus status) {
  // Normal is the starting word, so only Busy and Attention replace it.
  TrayLabel word = TrayLabel::StatusNormal;
  if (status == HealthStatus::Busy) word = TrayLabel::StatusBusy;
  if (status == HealthStatus::Attention) word = TrayLabel::StatusAttention;
  return fmt::format("{} · {}", labels[TrayLabel::Header], labels[word]);
}

std::vector<TrayMenuEntry> tray_menu_entries(const TrayLabels& labels) {
  auto item = [](std::string_view id, std::string text, bool enabled) {
    return TrayMenuEntry{std::string(id), std::move(text), enabled, false};
  };
  // One separator value is copied into the list at both of its places.
  const TrayMenuEntry separator{"", "", false, true};
  // The header, the three reading lines (with a dash until a reading arrives) and "about" are
  // disabled, so they cannot be clicked.
  return {
      item("health_header", std::string(labels[TrayLabel::Header]), false),
      item("cpu_item", fmt::format("  {}:    —", labels[TrayLabel::Cpu]), false),
      item("mem_item", fmt::format("  {}:   —", labels[TrayLabel::Memory]), false),
      item("disk_item", fmt::format("  {}:   —", labels[TrayLabel::Disk]), false),
      separator,
      item("open", std::string(labels[TrayLabel::Open]), true),
      item("scan", std::string(labels[TrayLabel::Scan]), true),
      item("optimize", std::string(labels[TrayLabel::Optimize]), true),
      separator,
      item("about", fmt::format("{} v1.0.1", labels[TrayLabel::About]), false),
      item("quit", std::string(labels[TrayLabel::Quit]), true),
  };
}

}  // namespace tidora
