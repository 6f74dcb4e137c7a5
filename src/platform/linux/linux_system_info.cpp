/*
 * Reads processor, memory and root volume figures on Linux. The free parsers turn /proc/stat text
 * into per-core tick counts and /proc/meminfo text into total and available bytes; LinuxSystemInfo
 * reads those files under options_.proc_dir, keeps the previous CPU sample so usage is measured
 * between two reads, and falls back to sysconf for installed memory. Its clock comes from Options
 * and defaults to steady_clock when none is given.
 */
#include "platform/linux/linux_system_info.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/volume_stats.h"

namespace tidora {
namespace {

// Returns the largest value instead of wrapping, so a kB figure near 2^64 / 1024 multiplied by
// 1024 reads as the maximum.
std::uint64_t times_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Files under /proc report a size of 0, so read to the end rather than by size.
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// The whole text must be decimal digits: empty text, a sign, trailing characters or a value beyond
// 64 bits all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// The blank-separated words of a line.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Runs of spaces and tabs count as one separator, so leading or trailing blanks produce no
    // empty words.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Calls f once per line without its newline; a final newline adds no empty line, and a last line
// without one is still passed.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::vector<CpuTicks> parse_proc_stat_cores(std::string_view text) {
  std::vector<CpuTicks> cores;
  for_each_line(text, [&](std::string_view line) {
    const auto words = split_words(line);
    // Only "cpuN" lines with at least five words count; the aggregate "cpu" line is exactly three
    // characters and is skipped. "cpu3 10 0 5 100" becomes core 3.
    if (words.size() < 5 || !words[0].starts_with("cpu") || words[0].size() == 3) return;
    const auto core = parse_u64(words[0].substr(3));
    const auto user = parse_u64(words[1]);
    const auto nice = parse_u64(words[2]);
    const auto system = parse_u64(words[3]);
    const auto idle = parse_u64(words[4]);
    // A core number beyond 32 bits or any field that fails to parse drops the whole line rather
    // than recording a partial sample.
    if (!core || *core > 0xFFFFFFFFu || !user || !nice || !system || !idle) return;
    cores.push_back(CpuTicks{.core = static_cast<unsigned>(*core),
                             .user = *user,
                             .nice = *nice,
                             .system = *system,
                             .idle = *idle});
  });
  return cores;
}

MemInfo parse_meminfo(std::string_view text) {
  MemInfo info;
  for_each_line(text, [&](std::string_view line) {
    const auto words = split_words(line);
    if (words.size() < 2) return;
    std::optional<std::uint64_t>* slot = nullptr;
    if (words[0] == "MemTotal:") slot = &info.total;
    if (words[0] == "MemAvailable:") slot = &info.available;
    // The first line for each key wins; a repeated key later is ignored.
    if (slot == nullptr || slot->has_value()) return;
    const auto value = parse_u64(words[1]);
    if (!value) return;
    // The kernel writes these in kB (KiB); a bare number would be bytes.
    const bool kib = words.size() >= 3 && words[2] == "kB";
    *slot = kib ? times_saturating(*value, 1024) : *value;
  });
  return info;
}

std::optional<std::uint64_t> meminfo_used(const MemInfo& info) {
  if (!info.total || !info.available) return std::nullopt;
  // Available above total is reported as 0 used instead of underflowing.
  return *info.available > *info.total ? 0 : *info.total - *info.available;
}

LinuxSystemInfo::LinuxSystemInfo() : LinuxSystemInfo(Options{}) {}

LinuxSystemInfo::LinuxSystemInfo(Options options) : options_(std::move(options)) {
  // An empty clock is replaced by steady_clock.
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
}

void LinuxSystemInfo::refresh_cpu() {
  const auto now = options_.clock();
  // Samples at most once per kCpuResampleMs; within that window the previous usage stands. A
  // failed read or empty parse leaves sampled_at_ unchanged, so the next call tries again.
  if (sampled_at_ && now - *sampled_at_ <= std::chrono::milliseconds(kCpuResampleMs)) return;
  const auto text = read_whole_file(options_.proc_dir / "stat");
  if (!text) return;
  auto sample = parse_proc_stat_cores(*text);
  if (sample.empty()) return;
  // Usage is computed from the kept sample and the new one, and the new one then becomes the base
  // for the next call.
  cpu_usage_ = cpu_usage_between(cpu_sample_, sample);
  cpu_sample_ = std::move(sample);
  sampled_at_ = now;
}

void LinuxSystemInfo::refresh_memory() {
  const auto text = read_whole_file(options_.proc_dir / "meminfo");
  const MemInfo info = text ? parse_meminfo(*text) : MemInfo{};
  // Used memory is lost whenever either figure is missing, including when the file cannot be read.
  used_memory_ = meminfo_used(info);
  if (info.total) {
    total_memory_ = *info.total;
  } else {
    // Installed memory has a second source; only the figure of memory in use is lost.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // Zero when either sysconf call fails.
    total_memory_ = pages > 0 && page_size > 0
                        ? times_saturating(static_cast<std::uint64_t>(pages),
                                           static_cast<std::uint64_t>(page_size))
                        : 0;
  }
}

std::vector<VolumeInfo> LinuxSystemInfo::list_volumes() {
  // The start-up volume is the only one the readings look at.
  std::vector<VolumeInfo> volumes;
  // If the root volume cannot be read, the list is empty.
  if (const auto root = read_volume_stats("/")) {
    // Linux has no separate figure for space that purging would free.
    volumes.push_back(VolumeInfo{.mount_point = "/",
                                 .total_bytes = root->total_bytes,
                                 .available_for_important_usage = std::nullopt,
                                 .available_bytes = root->available_bytes});
  }
  return volumes;
}

std::unique_ptr<SystemInfo> new_system_info() { return std::make_unique<LinuxSystemInfo>(); }

}  // namespace tidora
