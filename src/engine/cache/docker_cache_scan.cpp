/*
 * Finds reclaimable Docker disk space by running the docker command-line tool under a time limit
 * and parsing its text output. Both scans first probe the daemon with `docker info`.
 * scan_docker_reclaimable reads per-type reclaimable sizes from `system df` and makes up to four
 * items, and scan_docker_stale_images adds up images at least 90 days old that no container uses
 * into one item. Sizes go through parse_docker_scan_size with saturating arithmetic, so a huge
 * value caps at the largest uint64. A command that does not run, times out or prints invalid UTF-8
 * yields no items instead of an error.
 */
#include "engine/cache/docker_cache_scan.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/text.h"
#include "core/unicode.h"
#include "engine/docker/docker.h"

namespace tidora {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kStaleImageDays = 90;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A run of digits and dots as a double; none when it is not one number ("1.2.3"). A run too
// long for a double counts as infinitely large, so that it saturates.
std::optional<double> read_number(std::string_view run) {
  double value = 0;
  // The fixed format takes digits with at most one dot; "1.2.3" stops at the second dot, so the
  // end check rejects it. On out-of-range, from_chars still moves ptr past the whole match, which
  // is why ptr is checked first.
  const auto parsed = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
  if (parsed.ptr != run.data() + run.size()) return std::nullopt;
  if (parsed.ec == std::errc::result_out_of_range) {
    // Out of range either way: a tiny fraction reads as 0, anything with a non-zero whole part
    // as too large.
    const auto whole = run.substr(0, run.find('.'));
    // Example: "0.000…1" with very many zeros reads as 0, while a run of hundreds of digits before
    // the dot reads as infinity.
    return whole.find_first_not_of('0') == std::string_view::npos ? 0.0
                                                                  : std::numeric_limits<double>::infinity();
  }
  if (parsed.ec != std::errc()) return std::nullopt;
  return value;
}

// Converting a double outside the target's range is undefined: check first. 2^64 is exact.
std::uint64_t saturating_u64(double value) {
  // `!(value >= 0)` also catches NaN; values of 2^64 or more, infinity included, cap at the
  // maximum.
  if (!(value >= 0)) return 0;
  if (!(value < 18446744073709551616.0)) return kU64Max;
  return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return kU64Max;
  return out;
}

// Always returns at least one field; "a||b" gives "a", "", "b", and a trailing separator adds an
// empty last field.
std::vector<std::string_view> split_on(std::string_view line, char separator) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto at = line.find(separator);
    fields.push_back(line.substr(0, at));
    if (at == std::string_view::npos) break;
    line.remove_prefix(at + 1);
  }
  return fields;
}

// A daemon that hangs is told on standard error, so that a scan without Docker items says why.
void report_not_answering(const CacheScanEnv& env) {
  // The message text comes from docker_not_answering_error, with a note that this scan has no
  // Docker items.
  const std::string line =
      "[tidora] " + docker_not_answering_error(env.docker_time_limit).message + "（本次扫描不含 Docker 项）\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Runs docker with `args` and returns its output when it ran (killed at the time limit, with
// `timed_out` set); the exit status is the caller's business.
std::optional<ChildOutput> run_scan_command(const CacheScanEnv& env, std::vector<std::string> args) {
  // No output when docker is not found or the runner cannot start it; at the time limit the child
  // is killed and timed_out is set.
  auto command = docker_scan_command(env);
  if (!command) return std::nullopt;
  command->args = std::move(args);
  command->time_limit = env.docker_time_limit;
  auto output = system_child_runner().run(*command);
  if (!output) return std::nullopt;
  return std::move(*output);
}

std::optional<std::string> scan_output(const CacheScanEnv& env, std::vector<std::string> args) {
  auto output = run_scan_command(env, std::move(args));
  // Only standard output is returned and the exit status is not checked here; a timeout or invalid
  // UTF-8 counts as no output.
  if (!output || output->timed_out || !is_valid_utf8(output->out)) return std::nullopt;
  return std::move(output->out);
}

// The probe of both stages; only the first stage reports a daemon that does not answer, so
// that one scan says it once.
bool docker_answers(const CacheScanEnv& env, bool report) {
  // Looking up the program first means a machine without docker runs nothing; only a timeout is
  // reported, not a failed probe.
  if (!find_cache_tool("docker", env.fallback_dirs)) return false;
  const auto output = run_scan_command(env, {"info", "--format", "{{.ServerVersion}}"});
  if (output && output->timed_out && report) report_not_answering(env);
  return output && output->success();
}

struct DockerItemDef {
  std::string_view id;
  std::string_view key_suffix;
  bool default_select;
  CacheSafety safety;
  std::string_view recover_hint;
};

// Label and description keys share the same suffix, under "cache.item." and "cache.desc.".
CacheItem docker_item(const DockerItemDef& def, std::uint64_t size, TextParams label_params = {}) {
  CacheItem item;
  item.id = def.id;
  item.category = CacheCategory::Docker;
  item.label_key = "cache.item." + std::string(def.key_suffix);
  item.label_params = std::move(label_params);
  item.description_key = "cache.desc." + std::string(def.key_suffix);
  item.size_bytes = size;
  item.safety = def.safety;
  item.default_select = def.default_select;
  item.recover_hint = def.recover_hint;
  item.clean_kind = CacheCleanKind::Docker;
  return item;
}

// Type (trimmed, lower-cased) → reclaimable bytes, from "system df" lines "<type>\t<size> (n%)".
std::map<std::string, std::uint64_t> reclaimable_by_type(std::string_view output) {
  std::map<std::string, std::uint64_t> table;
  for (auto line : split_lines(output)) {
    // Lines ending in CRLF are accepted; the size is the text before "(", and a line whose size
    // does not parse is skipped.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fields = split_on(line, '\t');
    if (fields.size() < 2) continue;
    const std::string_view size_text = trim_unicode(fields[1].substr(0, fields[1].find('(')));
    if (auto size = parse_docker_scan_size(size_text)) {
      // Lower-cased keys let "Build Cache" match the lookup "build cache"; a repeated type keeps
      // its last line.
      table[to_lower_unicode(trim_unicode(fields[0]))] = *size;
    }
  }
  return table;
}

std::optional<std::uint64_t> exited_container_count(const CacheScanEnv& env) {
  const auto output = scan_output(env, {"container", "ls", "-aq", "--filter", "status=exited"});
  if (!output) return std::nullopt;
  std::uint64_t count = 0;
  // One container ID per line; blank lines are not counted.
  for (auto line : split_lines(*output)) count += !line.empty();
  return count;
}

}  // namespace

std::optional<ChildCommand> docker_scan_command(const CacheScanEnv& env) {
  auto program = find_cache_tool("docker", env.fallback_dirs);
  if (!program) return std::nullopt;
  const char* inherited = std::getenv("PATH");
  std::string inherited_path = inherited != nullptr ? inherited : "";
  // A PATH that is not valid UTF-8 is handled as if empty before docker_child_path combines it
  // with the fallback folders.
  if (!is_valid_utf8(inherited_path)) inherited_path.clear();
  ChildCommand command;
  command.program = std::move(*program);
  command.env = current_environment();
  set_env_entry(command.env, "PATH", docker_child_path(env.fallback_dirs, inherited_path));
  return command;
}

// Looks at each digit-and-dot run, skips spaces, then reads a letter run upper-cased, so unit case
// does not matter. The first pair whose unit docker_size_unit accepts and whose number reads as
// one number wins; otherwise the scan continues after that unit, and nullopt is returned at the
// end of the text.
std::optional<std::uint64_t> parse_docker_scan_size(std::string_view text) {
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && !is_digit(text[i])) ++i;
    if (i == text.size()) return std::nullopt;
    const std::size_t number_start = i;
    while (i < text.size() && (is_digit(text[i]) || text[i] == '.')) ++i;
    const std::string_view number = text.substr(number_start, i - number_start);
    while (i < text.size() && text[i] == ' ') ++i;
    std::string unit;
    while (i < text.size() && is_ascii_letter(text[i])) {
      unit += static_cast<char>(text[i] >= 'a' ? text[i] - 'a' + 'A' : text[i]);
      ++i;
    }
    const auto factor = docker_size_unit(unit);
    if (!factor) continue;
    const auto value = read_number(number);
    if (!value) continue;
    // The product can exceed uint64, so it saturates; a number that read as infinity caps at the
    // maximum.
    return saturating_u64(*value * static_cast<double>(*factor));
  }
}

// "3 months ago" gives 90 and "2 weeks ago" gives 14; a first word that is not digits, as in
// "About an hour ago", gives 0, and so does a unit not listed, such as hours, whose factor stays
// 0.
std::uint64_t docker_created_age_days(std::string_view created) {
  const auto words = split_unicode_whitespace(created);
  if (words.size() < 2) return 0;
  std::string_view digits = words[0];
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t count = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) return 0;
  const std::string_view unit = words[1];
  std::uint64_t factor = 0;
  if (unit == "day" || unit == "days") factor = 1;
  else if (unit == "week" || unit == "weeks") factor = 7;
  else if (unit == "month" || unit == "months") factor = 30;
  else if (unit == "year" || unit == "years") factor = 365;
  return saturating_mul(count, factor);
}

std::vector<CacheItem> scan_docker_reclaimable(const CacheScanEnv& env) {
  // Only this scan reports a daemon that does not answer, so one scan says it once.
  if (!docker_answers(env, true)) return {};
  const auto output = scan_output(env, {"system", "df", "--format", "{{.Type}}\t{{.Reclaimable}}"});
  if (!output) return {};
  const auto table = reclaimable_by_type(*output);
  auto size_of = [&](const char* type) -> std::uint64_t {
    const auto it = table.find(type);
    return it == table.end() ? 0 : it->second;
  };

  std::vector<CacheItem> items;
  // Types with zero or unknown size make no item, which keeps size-0 items out.
  if (const auto size = size_of("images")) {
    items.push_back(docker_item({"docker-images-reclaimable", "dockerReclaimableImages", false,
                                 CacheSafety::Low, "需要时用 docker pull 重新拉取"},
                                size));
  }
  if (const auto size = size_of("build cache")) {
    items.push_back(docker_item({"docker-builder-cache", "dockerBuildCache", true, CacheSafety::Safe,
                                 "下次 docker build 会重新构建，首次较慢"},
                                size));
  }
  if (const auto size = size_of("containers")) {
    // Running containers hold reclaimable space too; only exited ones make a clean-up.
    const auto count = exited_container_count(env);
    // When the count fails or no container has exited, no item is made, even with reclaimable
    // bytes.
    if (count && *count > 0) {
      items.push_back(docker_item({"docker-stopped-containers", "dockerStoppedContainers", true,
                                   CacheSafety::Safe, "容器一旦删除无法恢复，但停止的容器通常已无价值"},
                                  size, {{"count", std::to_string(*count)}}));
    }
  }
  if (const auto size = size_of("local volumes")) {
    items.push_back(docker_item({"docker-dangling-volumes", "dockerUnreferencedVolumes", false,
                                 CacheSafety::Low, "卷中数据将永久丢失，请确认无重要数据"},
                                size));
  }
  return items;
}

std::vector<CacheItem> scan_docker_stale_images(const CacheScanEnv& env) {
  if (!docker_answers(env, false)) return {};
  const auto images =
      scan_output(env, {"images", "--format", "{{.ID}}|{{.Repository}}|{{.Tag}}|{{.CreatedSince}}|{{.Size}}"});
  if (!images) return {};
  // If `ps` gives no output, no image counts as in use.
  const std::string used_output = scan_output(env, {"ps", "-a", "--format", "{{.Image}}"}).value_or("");
  std::set<std::string, std::less<>> used;
  for (auto line : split_lines(used_output)) used.emplace(trim_unicode(line));

  std::uint64_t count = 0;
  std::uint64_t total = 0;
  for (auto line : split_lines(*images)) {
    const auto fields = split_on(line, '|');
    if (fields.size() < 5) continue;
    const std::string id(trim_unicode(fields[0]));
    const std::string repository(trim_unicode(fields[1]));
    const std::string tag(trim_unicode(fields[2]));
    const std::string created = to_lower_unicode(trim_unicode(fields[3]));
    // Images with neither repository nor tag are skipped here; the reclaimable scan covers them.
    if (repository == "<none>" && tag == "<none>") continue;
    // Matched by "repository:tag" or by ID, the two forms `ps` may print for a container's image.
    if (used.contains(repository + ":" + tag) || used.contains(id)) continue;
    // "3 months ago" (90 days) counts; "12 weeks ago" (84) does not.
    if (docker_created_age_days(created) < kStaleImageDays) continue;
    ++count;
    // An image whose size does not parse still counts but adds 0 bytes.
    total = saturating_add(total, parse_docker_scan_size(trim_unicode(fields[4])).value_or(0));
  }
  if (count == 0) return {};
  return {docker_item({"docker-stale-images", "dockerStaleImages", false, CacheSafety::Low,
                       "如需再使用，用 docker pull 重新拉取"},
                      total, {{"count", std::to_string(count)}})};
}

}  // namespace tidora
