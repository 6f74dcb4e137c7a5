/*
 * Turns raw system readings into health figures: CPU straight from the reader, memory from total
 * and used bytes, and disk from the root volume. The vm_stat helpers parse text output into page
 * counts and a page size, then combine them into used bytes. Each parser falls back to zero or a
 * default instead of failing. read_system_health refreshes CPU and memory on the reader before
 * reading them, and serialize_system_health writes the result as a JSON object.
 */
#include "engine/system_health.h"

#include <algorithm>
#include <charconv>

#include "core/json.h"
#include "core/text.h"

namespace tidora {
namespace {

// The page size assumed when vm_stat's header has none that parses.
constexpr std::uint64_t kDefaultPageSize = 16384;
// Bytes per GiB, 1024^3.
constexpr double kGiB = 1073741824.0;

// An unsigned decimal with an optional leading "+" and nothing else; none for an empty text, a
// lone sign, any other character or an overflow.
std::optional<std::uint64_t> parse_plain_u64(std::string_view text) {
  // from_chars accepts no leading plus, so it is stripped here; "+12" gives 12, while "+" alone is
  // left empty and fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Trailing characters fail through the ptr check, and from_chars itself rejects a minus sign and
  // values above 2^64-1.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

}  // namespace

Json serialize_system_health(const SystemHealth& health) {
  Json out = Json::object();
  out["cpu_percent"] = json_f32(health.cpu_percent);
  out["memory_used_mb"] = json_f64(health.memory_used_mb);
  out["memory_total_mb"] = json_f64(health.memory_total_mb);
  out["memory_percent"] = json_f32(health.memory_percent);
  out["disk_used_gb"] = json_f64(health.disk_used_gb);
  out["disk_total_gb"] = json_f64(health.disk_total_gb);
  out["disk_percent"] = json_f32(health.disk_percent);
  return out;
}

// Finds the first line that starts with label and takes the text between its first and second
// colon, trimmed and without trailing periods: "Pages active:   1234." gives 1234. A missing
// label, a line with no colon or an unparsable number all give 0.0.
double parse_vm_stat_value(std::string_view output, std::string_view label) {
  std::string_view rest = output;
  while (true) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Accepts CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(label)) {
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return 0.0;
      std::string_view field = line.substr(colon + 1);
      field = field.substr(0, field.find(':'));
      field = trim_ascii(field);
      while (field.ends_with('.')) field.remove_suffix(1);
      const auto value = parse_plain_u64(field);
      return value ? static_cast<double>(*value) : 0.0;
    }
    // The last line was checked without a match.
    if (nl == std::string_view::npos) return 0.0;
    rest.remove_prefix(nl + 1);
  }
}

// Reads the number after "page size of " on the first line, up to the next space, so "... (page
// size of 4096 bytes)" gives 4096. A missing marker, no following space or a bad number gives the
// 16384 default.
std::uint64_t parse_vm_stat_page_size(std::string_view output) {
  constexpr std::string_view marker = "page size of ";
  const std::string_view line = first_line(output);
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return kDefaultPageSize;
  const std::string_view after = line.substr(at + marker.size());
  const std::size_t blank = after.find(' ');
  if (blank == std::string_view::npos) return kDefaultPageSize;
  return parse_plain_u64(after.substr(0, blank)).value_or(kDefaultPageSize);
}

double vm_stat_used_bytes(std::string_view output) {
  const double page = static_cast<double>(parse_vm_stat_page_size(output));
  const double wired = parse_vm_stat_value(output, "Pages wired down") * page;
  const double active = parse_vm_stat_value(output, "Pages active") * page;
  const double compressor = parse_vm_stat_value(output, "Pages occupied by compressor") * page;
  const double purgeable = parse_vm_stat_value(output, "Pages purgeable") * page;
  // Used memory is compressor plus wired plus active minus purgeable, with that difference floored
  // at zero; with 100 active and 30 purgeable pages, only 70 active pages count.
  return compressor + (wired + std::max(active - purgeable, 0.0));
}

MemoryFigures memory_figures(std::uint64_t total_bytes, std::optional<double> used_bytes) {
  MemoryFigures out;
  out.total_mb = static_cast<double>(total_bytes) / 1024.0 / 1024.0;
  // With no used figure, half of the total is reported as used, at 50 percent.
  if (!used_bytes) {
    out.used_mb = out.total_mb * 0.5;
    out.percent = 50.0f;
    return out;
  }
  out.used_mb = *used_bytes / 1024.0 / 1024.0;
  // A zero total gives 0 percent instead of dividing by zero.
  out.percent = out.total_mb > 0.0 ? static_cast<float>(out.used_mb / out.total_mb * 100.0) : 0.0f;
  return out;
}

DiskFigures disk_figures(std::span<const VolumeInfo> volumes) {
  const auto root = std::find_if(volumes.begin(), volumes.end(),
                                 [](const VolumeInfo& v) { return v.mount_point == "/"; });
  // Without a volume mounted at /, every figure keeps its default.
  if (root == volumes.end()) return {};
  const std::uint64_t total = root->total_bytes;
  // Prefers the important-usage figure when it is present and non-zero, and otherwise uses the
  // plain available bytes.
  const std::uint64_t available =
      root->available_for_important_usage.value_or(0) != 0 ? *root->available_for_important_usage
                                                            : root->available_bytes;
  // Clamps to zero when the volume reports more available than total.
  const std::uint64_t used = available > total ? 0 : total - available;
  DiskFigures out;
  out.used_gb = static_cast<double>(used) / kGiB;
  // A zero total leaves total_gb and percent at their defaults.
  if (total > 0) {
    out.total_gb = static_cast<double>(total) / kGiB;
    out.percent = static_cast<float>(static_cast<double>(used) / static_cast<double>(total) * 100.0);
  }
  return out;
}

SystemHealth read_system_health(SystemInfo& reader) {
  reader.refresh_cpu();
  reader.refresh_memory();
  SystemHealth health;
  health.cpu_percent = reader.cpu_usage();
  const std::optional<std::uint64_t> used = reader.used_memory();
  const MemoryFigures memory = memory_figures(
      reader.total_memory(), used ? std::optional<double>(static_cast<double>(*used)) : std::nullopt);
  health.memory_used_mb = memory.used_mb;
  health.memory_total_mb = memory.total_mb;
  health.memory_percent = memory.percent;
  const DiskFigures disk = disk_figures(reader.list_volumes());
  health.disk_used_gb = disk.used_gb;
  health.disk_total_gb = disk.total_gb;
  health.disk_percent = disk.percent;
  return health;
}

}  // namespace tidora
