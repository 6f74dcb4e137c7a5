/*
 * Runs the docker client as a child process whose PATH puts the usual install folders first. It
 * parses the client's pipe-separated and JSON listings into an inventory of images, containers,
 * volumes and build cache, with a total of reclaimable bytes. collect_docker_inventory probes the
 * daemon, then runs each listing step through run_step: a failed step leaves its listing empty,
 * while a timeout ends the whole collection. docker_inventory_from_listings cross-references image
 * refs, dangling ids, unique sizes and mounts, then hands the parts to docker_reclaimable_totals.
 * Every size goes through parse_docker_size, which reads decimal and binary units and saturates at
 * the uint64 maximum.
 */
#include "engine/docker/docker.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/clock.h"
#include "core/home.h"
#include "core/json.h"
#include "core/text.h"
#include "core/unicode.h"
#include "platform/child_runner.h"

namespace tidora {
namespace {

// Returned by parse_docker_size for any size of 2^64 bytes or more.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Every "|" separates a field; each field trimmed.
std::vector<std::string_view> split_fields(std::string_view line) {
  // The loop runs once more after the last bar, so "a|b|" gives three fields with an empty last
  // one, and a line without a bar gives one field.
  std::vector<std::string_view> fields;
  while (true) {
    const auto bar = line.find('|');
    fields.push_back(trim_unicode(line.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  return fields;
}

// The first `n` characters of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    // One byte is taken, then every continuation byte (10xxxxxx) after it, so each count covers a
    // whole code point: "é" is two bytes but one character. An n beyond the text returns all of
    // it.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::string without_sha_prefix(std::string_view id) {
  // Every repeated prefix is stripped ("sha256:sha256:ab" gives "ab"), so ids from the images,
  // dangling and df listings compare equal.
  constexpr std::string_view kPrefix = "sha256:";
  while (id.starts_with(kPrefix)) id.remove_prefix(kPrefix.size());
  return std::string(id);
}

std::string ascii_upper(std::string_view text) {
  // Only ASCII letters change; multibyte UTF-8 bytes stay as they are, which is enough for unit
  // names.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

UserError cli_failed(std::string text) {
  // The message and the "reason" param carry the same text; the copy is taken before `text` is
  // moved.
  std::string reason = text;
  return user_error_with_param(codes::kDockerCliFailed, std::move(text), "reason", reason);
}

bool is_not_answering(const UserError& error) { return error.code == codes::kDockerNotAnswering; }

// A listing step: its output, none when it failed; a daemon that does not answer ends the
// whole reading.
Result<std::optional<std::string>> run_step(const std::vector<std::string>& args, const DockerTool& tool) {
  auto out = run_docker(args, tool);
  if (out) return std::optional<std::string>(std::move(*out));
  // Passing the timeout up lets TRY in collect_docker_inventory stop at once, so no later step
  // waits out its own limit.
  if (is_not_answering(out.error())) return std::unexpected(std::move(out.error()));
  return std::optional<std::string>();
}

// docker is on our own PATH and names a server version; fails only when it does not answer.
Result<bool> probe_daemon(const DockerTool& tool) {
  // Only our own PATH counts here: the extra folders of run_docker are not searched.
  const char* path = std::getenv("PATH");
  if (!resolve_in_path("docker", path != nullptr ? path : "")) return false;
  auto out = run_docker({"info", "--format", "{{.ServerVersion}}"}, tool);
  // A blank server version also counts as no daemon.
  if (out) return !trim_unicode(*out).empty();
  if (is_not_answering(out.error())) return std::unexpected(std::move(out.error()));
  // Any other failure, such as a nonzero exit, means no daemon rather than an error.
  return false;
}

// A listing's text; empty for a step that failed or did not run.
std::string_view text_of(const std::optional<std::string>& listing) {
  return listing ? std::string_view(*listing) : std::string_view();
}

// Keeps the full id beside the 12-character display id, because the dangling, refs and unique-size
// lookups all key on the full id.
struct ParsedImage {
  DockerImage image;
  std::string full_id;
};

std::vector<ParsedImage> parse_images(std::string_view text) {
  std::vector<ParsedImage> images;
  for (auto line : split_lines(text)) {
    const auto f = split_fields(line);
    // Rows with fewer than five fields are skipped; the sixth, digest field of the format is read
    // by nothing here.
    if (f.size() < 5) continue;
    ParsedImage p;
    p.full_id = without_sha_prefix(f[0]);
    p.image.id = first_chars(p.full_id, 12);
    p.image.repository = f[1];
    p.image.tag = f[2];
    p.image.size_bytes = parse_docker_size(f[3]);
    p.image.created = f[4];
    // This flag is provisional: docker_inventory_from_listings keeps it only when the full id is
    // also in the dangling listing.
    p.image.dangling = p.image.repository == "<none>" && p.image.tag == "<none>";
    images.push_back(std::move(p));
  }
  return images;
}

std::vector<DockerContainer> parse_containers(std::string_view text) {
  std::vector<DockerContainer> containers;
  for (auto line : split_lines(text)) {
    const auto f = split_fields(line);
    if (f.size() < 7) continue;
    DockerContainer c;
    c.id = first_chars(f[0], 12);
    c.name = f[1];
    c.image = f[2];
    c.status = f[3];
    // Only a State of exactly "running" counts; any other state, such as paused, is treated as
    // stopped and so as reclaimable.
    c.running = f[4] == "running";
    // "12.3kB (virtual 1.2GB)": only the writable layer counts.
    c.size_bytes = parse_docker_size(f[5].substr(0, f[5].find('(')));
    c.created = f[6];
    containers.push_back(std::move(c));
  }
  return containers;
}

std::unordered_set<std::string> parse_full_ids(std::string_view text) {
  std::unordered_set<std::string> ids;
  for (auto line : split_lines(text)) {
    const auto id = trim_unicode(line);
    // Blank lines are dropped, so empty output gives an empty set.
    if (!id.empty()) ids.insert(without_sha_prefix(id));
  }
  return ids;
}

// Full image id → its unique size, from `system df -v` as JSON. Text that does not read gives
// nothing: the sizes then stand in.
std::unordered_map<std::string, std::uint64_t> parse_unique_sizes(std::string_view text) {
  std::unordered_map<std::string, std::uint64_t> sizes;
  // Parsed without exceptions; malformed text fails the is_object check below and yields an empty
  // map.
  const Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return sizes;
  const auto images = parsed.find("Images");
  if (images == parsed.end() || !images->is_array()) return sizes;
  for (const auto& image : *images) {
    if (!image.is_object()) continue;
    const auto id = image.find("ID");
    const auto unique = image.find("UniqueSize");
    // Entries lacking either field, or holding non-string values, are skipped.
    if (id == image.end() || unique == image.end() || !id->is_string() || !unique->is_string()) continue;
    // "N/A" when the daemon could not measure it: not a figure.
    const auto text_size = unique->get<std::string>();
    if (text_size.empty() || !(text_size[0] >= '0' && text_size[0] <= '9')) continue;
    // For example, ID "sha256:abc…" with UniqueSize "1.5GB" stores key "abc…" with 1500000000.
    sizes[without_sha_prefix(id->get<std::string>())] = parse_docker_size(text_size);
  }
  return sizes;
}

// The build cache's row of `system df` ("Build Cache|1.2GB|800MB (66%)"), for clients
// without `builder du`.
DockerBuilderUsage parse_system_df_builder(std::string_view text) {
  DockerBuilderUsage usage;
  for (auto line : split_lines(text)) {
    const auto f = split_fields(line);
    // The type is compared lower-cased, so "Build Cache" matches; if several rows match, the last
    // one wins.
    if (f.size() < 3 || to_lower_unicode(f[0]) != "build cache") continue;
    usage.total_bytes = parse_docker_size(f[1]);
    // "800MB (66%)" is cut to "800MB ", which reads as 800000000.
    usage.reclaimable_bytes = parse_docker_size(f[2].substr(0, f[2].find('(')));
  }
  return usage;
}

// Each line holds one container's mounts, separated by commas. All of them are flattened into one
// list, and blank entries (containers without mounts) are dropped.
std::vector<std::string> parse_mounts(std::string_view text) {
  std::vector<std::string> mounts;
  for (auto line : split_lines(text)) {
    while (true) {
      const auto comma = line.find(',');
      const auto mount = trim_unicode(line.substr(0, comma));
      if (!mount.empty()) mounts.emplace_back(mount);
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return mounts;
}

// A mount matches when it equals the name or ends in "/name". A bind path "/data/cache" marks
// volume "cache" in use, but the slash keeps "mycache" from matching "cache".
bool volume_in_use(std::string_view name, const std::vector<std::string>& mounts) {
  const std::string suffix = "/" + std::string(name);
  for (const auto& m : mounts) {
    if (m == name || std::string_view(m).ends_with(suffix)) return true;
  }
  return false;
}

DockerBuilderUsage parse_builder(std::string_view text) {
  DockerBuilderUsage usage;
  for (auto raw : split_lines(text)) {
    // Lower-casing lets "Reclaimable:" and "Total:" match in any case; parse_docker_size
    // upper-cases the unit again.
    const std::string line = to_lower_unicode(trim_unicode(raw));
    const bool reclaimable = line.starts_with("reclaimable space:") || line.starts_with("reclaimable:");
    // The two kinds exclude each other, so one line sets at most one figure.
    const bool total = !reclaimable && (line.starts_with("shared space:") || line.starts_with("total:"));
    if (!reclaimable && !total) continue;
    std::string_view value(line);
    // Each accepted prefix contains a colon, so find never returns npos here and the value starts
    // just past the colon.
    value.remove_prefix(value.find(':') + 1);
    value = value.substr(0, value.find(':'));
    // For example, "total:  1.2gb" leaves " 1.2gb", which reads as 1200000000.
    const auto bytes = parse_docker_size(value);
    (reclaimable ? usage.reclaimable_bytes : usage.total_bytes) = bytes;
  }
  return usage;
}

}  // namespace

// The list is in search order; the home-relative folder follows the two system folders.
std::vector<std::string> docker_tool_folders(std::string_view home) {
  return {"/opt/homebrew/bin", "/usr/local/bin", std::string(home) + "/.docker/bin",
          "/Applications/Docker.app/Contents/Resources/bin"};
}

// For example, {"/a","/b"} with "/usr/bin" gives "/a:/b:/usr/bin"; no folders and an empty PATH
// give "".
std::string docker_child_path(const std::vector<std::string>& folders, std::string_view inherited_path) {
  std::string path;
  for (const auto& folder : folders) {
    if (!path.empty()) path += ':';
    path += folder;
  }
  if (!inherited_path.empty()) {
    if (!path.empty()) path += ':';
    path += inherited_path;
  }
  return path;
}

UserError docker_not_answering_error(std::chrono::milliseconds limit) {
  // Rounded up, so a 1500 ms limit reports "2" seconds and any positive limit under a second
  // reports "1".
  const auto seconds = std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count());
  return user_error_with_param(codes::kDockerNotAnswering, "Docker 未响应：" + seconds + " 秒内没有应答，请检查 Docker 后重试",
                               "seconds", seconds);
}

Result<std::string> run_docker(const std::vector<std::string>& args, const DockerTool& tool, DockerCall call) {
  std::vector<std::string> folders;
  // Folders supplied by a test replace the defaults entirely instead of adding to them.
  if (tool.folders) {
    folders = *tool.folders;
  } else {
    // An unknown home becomes "", which makes the home folder "/.docker/bin".
    folders = docker_tool_folders(utf8_lossy(user_home_dir().value_or("")));
  }
  const char* inherited = std::getenv("PATH");
  std::string inherited_path = inherited != nullptr ? inherited : "";
  // A PATH that is not valid UTF-8 is dropped entirely, so the child searches only the install
  // folders.
  if (!is_valid_utf8(inherited_path)) inherited_path.clear();

  ChildCommand command;
  command.program = "docker";  // resolved against the child's PATH below, never ours
  command.args = args;
  // The whole current environment is copied; only PATH is overridden.
  command.env = current_environment();
  set_env_entry(command.env, "PATH", docker_child_path(folders, inherited_path));
  command.time_limit = call == DockerCall::Prune     ? tool.prune_limit
                       : call == DockerCall::Removal ? tool.removal_limit
                                                     : tool.listing_limit;

  ChildRunner& runner = tool.runner != nullptr ? *tool.runner : system_child_runner();
  auto output = runner.run(command);
  // Here the child could not be started at all, which differs from docker running and exiting with
  // a failure.
  if (!output) {
    const std::string text = output.error().text();
    return std::unexpected(
        user_error_with_param(codes::kDockerCliFailed, "启动 docker 失败: " + text, "reason", text));
  }
  // The timeout is checked before the exit status, so a killed child reports not answering rather
  // than a CLI failure.
  if (output->timed_out) return std::unexpected(docker_not_answering_error(*command.time_limit));
  // The trimmed standard error becomes both the message and the "reason" param.
  if (!output->success()) return std::unexpected(cli_failed(std::string(trim_unicode(utf8_lossy(output->err)))));
  return utf8_lossy(output->out);
}

bool docker_daemon_running(const DockerTool& tool) {
  // A daemon that does not answer is not running, as far as this question goes.
  return probe_daemon(tool).value_or(false);
}

std::optional<std::uint64_t> docker_size_unit(std::string_view unit) {
  // docker prints sizes in decimal units (kB = 1000); "KiB"-style units are binary.
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"B", 1},
      {"K", 1000},          {"KB", 1000},          {"KIB", 1ULL << 10},
      {"M", 1000000},       {"MB", 1000000},       {"MIB", 1ULL << 20},
      {"G", 1000000000},    {"GB", 1000000000},    {"GIB", 1ULL << 30},
      {"T", 1000000000000}, {"TB", 1000000000000}, {"TIB", 1ULL << 40},
      {"P", 1000000000000000}, {"PB", 1000000000000000}, {"PIB", 1ULL << 50},
  };
  // Only exact matches count, so the caller must upper-case first: "MIB" gives 1048576, while
  // "mib" gives none.
  for (const auto& [name, factor] : kUnits) {
    if (unit == name) return factor;
  }
  return std::nullopt;
}

std::uint64_t parse_docker_size(std::string_view text) {
  text = trim_unicode(text);
  // "0" and "0B" return early; the rest reads a leading run of digits and dots as the number.
  if (text.empty() || text == "0" || text == "0B") return 0;
  std::size_t run = 0;
  while (run < text.size() && ((text[run] >= '0' && text[run] <= '9') || text[run] == '.')) ++run;
  double number = 0;
  const char* begin = text.data();
  const auto parsed = std::from_chars(begin, begin + run, number, std::chars_format::fixed);
  // A run that from_chars does not consume fully, such as "1.2.3", or an empty run, as in "GB",
  // counts as 0.
  if (run == 0 || parsed.ec != std::errc() || parsed.ptr != begin + run) number = 0;

  const std::string unit = ascii_upper(trim_unicode(text.substr(run)));
  // An unknown unit multiplies by 1, so "12XYZ" gives 12; "1.5GB" traces to 1.5 × 1000000000 =
  // 1500000000.
  const double factor = static_cast<double>(docker_size_unit(unit).value_or(1));
  const double bytes = number * factor;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (!(bytes < 18446744073709551616.0)) return kU64Max;
  return static_cast<std::uint64_t>(bytes);
}

DockerInventory docker_inventory_from_listings(const DockerListings& listings) {
  auto parsed = parse_images(text_of(listings.images));
  std::unordered_set<std::string> refs;
  // Each line is an image reference exactly as a container was created from it.
  for (auto line : split_lines(text_of(listings.image_refs))) refs.emplace(trim_unicode(line));
  // Untagged rows of `images -a` include the layers that builds leave under tagged images;
  // only the ones docker calls dangling can go.
  const auto dangling = parse_full_ids(text_of(listings.dangling));
  const auto unique_sizes = parse_unique_sizes(text_of(listings.disk_usage));

  std::vector<DockerImage> images;
  images.reserve(parsed.size());
  for (auto& p : parsed) {
    auto& image = p.image;
    image.dangling = image.dangling && dangling.contains(p.full_id);
    // A container made from a bare repository name (no tag) does not count.
    image.in_use = refs.contains(image.repository + ":" + image.tag) || refs.contains(p.full_id) ||
                   refs.contains(image.id);
    // Without the disk-usage step, unique_bytes stays unset and the full size is used instead.
    if (const auto unique = unique_sizes.find(p.full_id); unique != unique_sizes.end()) {
      image.unique_bytes = unique->second;
    }
    images.push_back(std::move(image));
  }

  const auto mounts = parse_mounts(text_of(listings.mounts));
  std::vector<DockerVolume> volumes;
  for (auto line : split_lines(text_of(listings.volumes))) {
    const auto f = split_fields(line);
    if (f.size() < 2) continue;
    DockerVolume v;
    v.name = f[0];
    v.driver = f[1];
    v.in_use = volume_in_use(v.name, mounts);
    volumes.push_back(std::move(v));
  }

  // `builder du` output is preferred; the system df row is read only when that step failed.
  const auto builder =
      listings.builder ? parse_builder(*listings.builder) : parse_system_df_builder(text_of(listings.system_df));
  // Passes true, because listings only exist once the daemon was probed as running.
  return docker_reclaimable_totals(true, std::move(images), parse_containers(text_of(listings.containers)),
                                   std::move(volumes), builder.total_bytes, builder.reclaimable_bytes);
}

Result<DockerInventory> collect_docker_inventory(const DockerTool& tool) {
  // A stopped daemon gives a default inventory; a timeout propagates through TRY as the error.
  if (!TRY(probe_daemon(tool))) return DockerInventory{};

  DockerListings listings;
  listings.images = TRY(run_step({"images", "-a", "--no-trunc", "--format",
                                  "{{.ID}}|{{.Repository}}|{{.Tag}}|{{.Size}}|{{.CreatedAt}}|{{.Digest}}"},
                                 tool));
  // Refs, dangling ids and unique sizes only annotate images, so they are skipped when the images
  // step failed.
  if (listings.images) {
    listings.image_refs = TRY(run_step({"ps", "-a", "--format", "{{.Image}}"}, tool));
    listings.dangling = TRY(run_step({"images", "--no-trunc", "--quiet", "--filter", "dangling=true"}, tool));
    // Each dangling image frees only the layers no other image shares; docker's disk-usage
    // report knows which (a slow call, so only when there is something dangling).
    if (listings.dangling && !trim_unicode(*listings.dangling).empty()) {
      listings.disk_usage = TRY(run_step({"system", "df", "-v", "--format", "{{json .}}"}, tool));
    }
  }
  listings.containers = TRY(run_step(
      {"ps", "-a", "--size", "--format",
       "{{.ID}}|{{.Names}}|{{.Image}}|{{.Status}}|{{.State}}|{{.Size}}|{{.CreatedAt}}"},
      tool));
  listings.volumes = TRY(run_step({"volume", "ls", "--format", "{{.Name}}|{{.Driver}}"}, tool));
  // Without --no-trunc docker cuts every mount name to 15 characters and an ellipsis.
  if (listings.volumes) {
    // Mounts serve only to mark volumes in use, so they are read only when volumes were listed.
    listings.mounts = TRY(run_step({"ps", "-a", "--no-trunc", "--format", "{{.Mounts}}"}, tool));
  }
  listings.builder = TRY(run_step({"builder", "du"}, tool));
  // Clients without buildx have no `builder du`; the disk-usage summary has the same figures.
  if (!listings.builder) {
    // Reached only when `builder du` failed.
    listings.system_df = TRY(run_step({"system", "df", "--format", "{{.Type}}|{{.Size}}|{{.Reclaimable}}"}, tool));
  }
  return docker_inventory_from_listings(listings);
}

DockerInventory docker_reclaimable_totals(bool daemon_running, std::vector<DockerImage> images,
                                          std::vector<DockerContainer> containers,
                                          std::vector<DockerVolume> volumes, std::uint64_t builder_total,
                                          std::uint64_t builder_reclaimable) {
  // Starts from the build cache's reclaimable bytes, then adds each dangling image (its unique
  // size when known), each stopped container's writable layer and each unused volume. For example,
  // 100 + an image with unique size 40 and full size 90 + a stopped container of 10 gives 150.
  std::uint64_t reclaimable = builder_reclaimable;
  for (const auto& i : images) {
    if (i.dangling) reclaimable = saturating_add(reclaimable, i.unique_bytes.value_or(i.size_bytes));
  }
  for (const auto& c : containers) {
    if (!c.running) reclaimable = saturating_add(reclaimable, c.size_bytes);
  }
  for (const auto& v : volumes) {
    if (!v.in_use) reclaimable = saturating_add(reclaimable, v.size_bytes);
  }
  return DockerInventory{daemon_running,
                         std::move(images),
                         std::move(containers),
                         std::move(volumes),
                         DockerBuilderUsage{builder_total, builder_reclaimable},
                         reclaimable};
}

std::vector<DockerTarget> docker_targets_from_inventory(const DockerInventory& inventory) {
  std::vector<DockerTarget> targets;
  // Targets keep the inventory's order: all images, then containers, then volumes.
  targets.reserve(inventory.images.size() + inventory.containers.size() + inventory.volumes.size());
  for (const auto& i : inventory.images) {
    // A dangling image counts what removing it frees, so that a prune's estimate adds up.
    const std::uint64_t size = i.dangling ? i.unique_bytes.value_or(i.size_bytes) : i.size_bytes;
    targets.push_back({DockerResourceKind::Image, i.id, i.repository + ":" + i.tag, size, i.in_use, i.dangling});
  }
  for (const auto& c : inventory.containers) {
    // A running container is passed as in use, and a stopped one as removable by prune, mirroring
    // the image fields.
    targets.push_back({DockerResourceKind::Container, c.id, c.name, c.size_bytes, c.running, !c.running});
  }
  for (const auto& v : inventory.volumes) {
    // A volume target uses its name as both id and name, with size 0.
    targets.push_back({DockerResourceKind::Volume, v.name, v.name, 0, v.in_use, !v.in_use});
  }
  return targets;
}

// The image entries carry size_bytes rather than unique_bytes, so a dangling image's entry can
// exceed its share of the top-level reclaimable_bytes.
Json docker_inventory_to_json(const DockerInventory& inventory) {
  Json images = Json::array();
  for (const auto& i : inventory.images) {
    Json o = Json::object();
    o["id"] = i.id;
    o["repository"] = i.repository;
    o["tag"] = i.tag;
    o["size_bytes"] = i.size_bytes;
    o["created"] = i.created;
    o["dangling"] = i.dangling;
    o["in_use"] = i.in_use;
    o["selection_key"] = i.selection_key;
    images.push_back(std::move(o));
  }
  Json containers = Json::array();
  for (const auto& c : inventory.containers) {
    Json o = Json::object();
    o["id"] = c.id;
    o["name"] = c.name;
    o["image"] = c.image;
    o["status"] = c.status;
    o["running"] = c.running;
    o["size_bytes"] = c.size_bytes;
    o["created"] = c.created;
    o["selection_key"] = c.selection_key;
    containers.push_back(std::move(o));
  }
  Json volumes = Json::array();
  for (const auto& v : inventory.volumes) {
    Json o = Json::object();
    o["name"] = v.name;
    o["driver"] = v.driver;
    o["size_bytes"] = v.size_bytes;
    o["in_use"] = v.in_use;
    o["selection_key"] = v.selection_key;
    volumes.push_back(std::move(o));
  }
  Json builder = Json::object();
  builder["total_bytes"] = inventory.builder.total_bytes;
  builder["reclaimable_bytes"] = inventory.builder.reclaimable_bytes;

  Json out = Json::object();
  out["daemon_running"] = inventory.daemon_running;
  out["images"] = std::move(images);
  out["containers"] = std::move(containers);
  out["volumes"] = std::move(volumes);
  out["builder"] = std::move(builder);
  out["reclaimable_bytes"] = inventory.reclaimable_bytes;
  return out;
}

}  // namespace tidora
