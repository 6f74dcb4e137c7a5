// The texts of the menu-bar icon: its labels in English and Chinese, the health status that a
// reading gives, and the title, tooltip and menu lines written from a reading.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/system_health.h"

namespace tidora {

// Positions in a label table.
enum class TrayLabel : std::size_t {
  Header,
  Cpu,
  Memory,
  Disk,
  Open,
  Scan,
  Optimize,
  Quit,
  StatusNormal,
  StatusBusy,
  StatusAttention,
  About,
};

struct TrayLabels {
  std::array<std::string_view, 12> texts;
  std::string_view operator[](TrayLabel label) const {
    return texts[static_cast<std::size_t>(label)];
  }
};

const TrayLabels& tray_labels_english();
const TrayLabels& tray_labels_chinese();

// The Chinese table when the first of the user's preferred languages, lowercased, is at least
// two bytes long and starts with "zh"; otherwise, and without any language, the English one.
const TrayLabels& tray_labels_for(std::span<const std::string> preferred_languages);

enum class HealthStatus { Normal, Busy, Attention };

// Attention at CPU ≥ 90, memory ≥ 95 or disk ≥ 95; busy at CPU ≥ 60, memory ≥ 85 or disk ≥ 90;
// normal otherwise. A value that is not a number compares false.
HealthStatus health_status(const SystemHealth& health);

// The text beside the icon: "! {:>3.0f}%" with the larger of CPU and memory when attention,
// "{:>3.0f}%" with CPU when busy, empty when normal.
std::string tray_title(const SystemHealth& health);

std::string tray_tooltip(const TrayLabels& labels, const SystemHealth& health);
// One reading line of the menu: "  ●  {label}  {:>4.1f}%".
std::string tray_reading_line(std::string_view label, float percent);
// "{header} · {status}".
std::string tray_header(const TrayLabels& labels, HealthStatus status);

// One entry of the icon's menu; a separator has no id and no text.
struct TrayMenuEntry {
  std::string id;
  std::string text;
  bool enabled = false;
  bool separator = false;
  friend bool operator==(const TrayMenuEntry&, const TrayMenuEntry&) = default;
};

// The eleven entries of the icon's menu, in order, with their initial texts.
std::vector<TrayMenuEntry> tray_menu_entries(const TrayLabels& labels);

inline constexpr std::string_view kTrayIconId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "Tidora";

// The text a label of the icon shows now, as this process last set it. The monitor writes every
// label every 2 seconds and most of them read as before; the shell carries only a changed text
// to the main thread, from where the panel's copy of the menu or icon would be sent it again.
class ShownText {
 public:
  // Shows `text` with `show` unless it is the text shown already. `show` answers whether the
  // text now shows; one that did not is shown again on the next call.
  void replace(std::string_view text, const std::function<bool(std::string)>& show) {
    if (text_ && *text_ == text) return;
    if (show(std::string(text))) text_ = std::string(text);
  }

 private:
  std::optional<std::string> text_;
};

}  // namespace tidora
