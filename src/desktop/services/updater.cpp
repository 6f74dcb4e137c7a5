/*
 * Finds and installs updates. check() fetches a JSON manifest over HTTPS from each endpoint in
 * turn until one answers, and parse_update_manifest keeps only a version newer than the running
 * one that has a package for this platform. download_and_install() checks that the minisign
 * signature's trusted comment names that version, downloads the package under size and speed
 * bounds, verifies the signature over the bytes and replaces the program file. Downloads go
 * through libcurl, loaded with dlopen on first use and kept for the rest of the process. Versions
 * are ordered by semantic-version rules, ignoring build metadata.
 */
#include "desktop/services/updater.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "core/base64.h"
#include "core/error.h"
#include "core/json.h"
#include "desktop/services/minisign.h"
#include "desktop/whole_file.h"

namespace tidora {

namespace {

// Larger packages are refused rather than held in memory.
constexpr std::size_t kMaxPackageBytes = 512u << 20;
// Manifests above 1 MiB are refused the same way.
constexpr std::size_t kMaxManifestBytes = 1u << 20;

// A parsed version; `pre` holds views into the text that was parsed, so it is valid only while
// that text is.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, so signs and spaces are refused before from_chars; leading zeros pass ("01" is 1),
// and a value above the 64-bit range fails with an out-of-range error.
std::optional<std::uint64_t> number(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Always yields at least one part: "a..b" gives {"a", "", "b"}, and an empty text gives one empty
// part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Example: "v1.2.3-rc.1+build.5" drops the v and the build part, leaving core "1.2.3" and pre
// {"rc", "1"}; the first '-' starts the pre-release, so "1.2.3-a-b" has the single identifier
// "a-b".
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    text = text.substr(0, plus);  // build metadata does not order versions
  }
  Version version;
  std::string_view core = text;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    version.pre = split(text.substr(dash + 1), '.');
    for (std::string_view id : version.pre) {
      // An empty identifier, as in "1.2.3-" or "1.2.3-rc..1", makes the version unreadable.
      if (id.empty()) return std::nullopt;
    }
  }
  const std::vector<std::string_view> parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  const auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Returns -1, 0 or 1: "2" sorts before "10" as numbers, "9" before "alpha", and two texts compare
// byte by byte, so "beta" sorts after "alpha".
int compare_identifiers(std::string_view a, std::string_view b) {
  const auto na = number(a), nb = number(b);
  if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (na) return -1;  // numeric identifiers sort before alphanumeric ones
  if (nb) return 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

// The few libcurl calls the updater makes, resolved from the library once it is loaded.
struct CurlCalls {
  // Function pointers filled by dlsym; their types follow curl/curl.h, so the calls are made as
  // declared.
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* curl);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* curl);
  const char* (*easy_strerror)(CURLcode code);
};

// F is the pointer's own type, so one template fills every member of CurlCalls.
template <typename F>
bool resolve(void* library, const char* name, F& call) {
  call = reinterpret_cast<F>(::dlsym(library, name));
  return call != nullptr;
}

// Loads the library on first use and keeps it for the rest of the process.
std::expected<const CurlCalls*, std::string> curl_calls(const std::string& library) {
  // Static, and locked for every lookup, so two downloads that start at once load a library only
  // once; the map is keyed by the library name from the options.
  static std::mutex mutex;
  static std::map<std::string, CurlCalls, std::less<>> loaded;
  const std::lock_guard lock(mutex);
  if (const auto it = loaded.find(library); it != loaded.end()) return &it->second;
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected("the download could not start: " + library + " cannot be loaded (" +
                           (why != nullptr ? why : "unknown error") + ")");
  }
  CurlCalls calls{};
  // On any missing symbol the handle is closed and nothing is cached, so a later call tries to
  // load the library again.
  if (!resolve(handle, "curl_global_init", calls.global_init) || !resolve(handle, "curl_easy_init", calls.easy_init) ||
      !resolve(handle, "curl_easy_setopt", calls.easy_setopt) ||
      !resolve(handle, "curl_easy_perform", calls.easy_perform) ||
      !resolve(handle, "curl_easy_getinfo", calls.easy_getinfo) ||
      !resolve(handle, "curl_easy_cleanup", calls.easy_cleanup) ||
      !resolve(handle, "curl_easy_strerror", calls.easy_strerror)) {
    ::dlclose(handle);
    return std::unexpected("the download could not start: " + library + " lacks a call it needs");
  }
  // Runs once per loaded library, under the lock, before any easy handle is made.
  calls.global_init(CURL_GLOBAL_DEFAULT);
  return &loaded.emplace(library, calls).first->second;
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one download may take: a deadline of `deadline` plus the size at
// `deadline_bytes_per_second` (none when 0), and a speed floor averaged over `floor_window`
// (none when its rate is 0).
struct TransferBounds {
  milliseconds deadline{0};
  std::uint64_t deadline_bytes_per_second = 0;
  std::uint64_t floor_bytes_per_second = 0;
  milliseconds floor_window{0};

  // The quotient and remainder are scaled apart, so size is never multiplied by 1000. Example:
  // 10,000,000 bytes at 4,000,000 bytes a second give 2 s, plus 2,000,000 × 1000 / 4,000,000 = 500
  // ms, so 2.5 s over the base deadline.
  milliseconds deadline_for(std::uint64_t size) const {
    if (deadline_bytes_per_second == 0) return deadline;
    return deadline + milliseconds(size / deadline_bytes_per_second * 1000 +
                                   size % deadline_bytes_per_second * 1000 / deadline_bytes_per_second);
  }
};

// Whole seconds print bare and others with one decimal: 30000 ms gives "30", 2500 ms gives "2.5".
std::string seconds_text(milliseconds time) {
  return time.count() % 1000 == 0 ? std::to_string(time.count() / 1000)
                                  : fmt::format("{:.1f}", static_cast<double>(time.count()) / 1000);
}

// The state of one download, handed to the libcurl callbacks through their user pointer; it lives
// on https_get's stack for the whole transfer.
struct Transfer {
  const CurlCalls* calls = nullptr;
  std::string url;
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
  CURL* curl = nullptr;
  const Updater::Progress* progress = nullptr;
  bool started = false;
  TransferBounds bounds;
  Clock::time_point begun = Clock::now();
  // Bytes received by each moment, a few per floor window; the first lies at or before the
  // window's start once a window has passed.
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;
  std::optional<UserError> stopped;  // why the bounds ended the transfer
};

void emit_started(Transfer& transfer) {
  // Sends "started" once, before the first chunk or after an empty body, with the declared length,
  // or null when the server gave none.
  if (transfer.started || transfer.progress == nullptr) return;
  transfer.started = true;
  curl_off_t length = -1;
  Json event = {{"kind", "started"}, {"contentLength", nullptr}};
  if (transfer.calls->easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    event["contentLength"] = static_cast<std::int64_t>(length);
  }
  (*transfer.progress)(event);
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Returning fewer bytes than given makes libcurl end the transfer with a write error; too_large
  // lets https_get report the size instead.
  if (transfer.body.size() + bytes > transfer.limit) {
    transfer.too_large = true;
    return 0;  // ends the transfer
  }
  transfer.body.append(data, bytes);
  if (transfer.progress != nullptr) {
    emit_started(transfer);
    (*transfer.progress)(Json{{"kind", "progress"}, {"chunkLength", bytes}});
  }
  return bytes;
}

// Called by the library often while data flows and about once a second while none does; a
// non-zero answer ends the transfer.
int on_transfer_progress(void* user, curl_off_t total, curl_off_t now_bytes, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  const TransferBounds& bounds = transfer.bounds;
  const Clock::time_point now = Clock::now();
  const auto received = static_cast<std::uint64_t>(std::max<curl_off_t>(now_bytes, 0));
  // An undeclared size is taken as the limit, so the deadline is the longest that any allowed body
  // could get.
  const std::uint64_t size = total > 0 ? static_cast<std::uint64_t>(total) : transfer.limit;
  const milliseconds deadline = bounds.deadline_for(size);
  if (now - transfer.begun > deadline) {
    transfer.stopped = user_error_new(
        codes::kUpdateTooSlow,
        fmt::format("{} did not arrive within {} s", transfer.url, seconds_text(deadline)));
    return 1;
  }
  if (bounds.floor_bytes_per_second == 0) return 0;
  auto& samples = transfer.samples;
  // A redirect starts the count again: so does the window (there are at most five).
  if (!samples.empty() && received < samples.back().second) samples.clear();
  // Samples are at least 1/32 of a window apart, so the deque holds about 33 of them.
  if (samples.empty() || now - samples.back().first >= bounds.floor_window / 32) samples.emplace_back(now, received);
  while (samples.size() > 1 && samples[1].first <= now - bounds.floor_window) samples.pop_front();
  const auto& [since, then_received] = samples.front();
  // No judgement is made until a full window has passed since the first sample. Example: a floor
  // of 1,000 bytes a second over a 10,000 ms window needs 10,000 bytes received since the front
  // sample, or the transfer stops as too slow.
  if (since <= now - bounds.floor_window &&
      (received - then_received) * 1000 <
          bounds.floor_bytes_per_second * static_cast<std::uint64_t>(bounds.floor_window.count())) {
    transfer.stopped = user_error_new(
        codes::kUpdateTooSlow, fmt::format("{} came slower than {} bytes a second over {} s", transfer.url,
                                           bounds.floor_bytes_per_second, seconds_text(bounds.floor_window)));
    return 1;
  }
  return 0;
}

// Errors without a code of their own; the router sends these to the page as plain text.
UserError internal(std::string message) { return user_error_new(codes::kInternal, message); }

// GET over HTTPS with the peer's certificate and host name checked; redirects stay on HTTPS.
// More than `limit` bytes, declared or sent, are refused; `bounds` end a slow transfer.
Result<std::string> https_get(const std::string& url, const UpdaterOptions& options, std::size_t limit,
                              const TransferBounds& bounds, const Updater::Progress* progress) {
  // The scheme is checked before the library is loaded, so a plain-HTTP address fails without
  // touching the network.
  if (!is_https(url)) return std::unexpected(internal("refusing a non-HTTPS address: " + url));
  const auto calls = curl_calls(options.curl_library);
  if (!calls) return std::unexpected(internal(calls.error()));
  const CurlCalls& c = **calls;
  CURL* curl = c.easy_init();
  if (curl == nullptr) return std::unexpected(internal("the download could not start"));
  Transfer transfer;
  transfer.calls = &c;
  transfer.url = url;
  transfer.limit = limit;
  transfer.curl = curl;
  transfer.progress = progress;
  transfer.bounds = bounds;
  // The first sample sits at the start, so the first floor window counts from before the
  // connection is made.
  transfer.samples.emplace_back(transfer.begun, 0);
  // libcurl writes its message here; the buffer must outlive the easy handle, and it does until
  // easy_cleanup.
  char error[CURL_ERROR_SIZE] = {};
  c.easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The first request and every redirect are limited to HTTPS, with at most five redirects.
  c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  c.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // VERIFYHOST 2 checks that the certificate names the host; test_ca_file lets tests trust their
  // own authority.
  c.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.test_ca_file.empty()) c.easy_setopt(curl, CURLOPT_CAINFO, options.test_ca_file.c_str());
  // HTTP error statuses such as 404 become transfer failures instead of bodies.
  c.easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl's timeouts from raising signals in this multi-threaded process.
  c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A declared length over the limit is refused before the body is read.
  c.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  // The bounds are checked as data arrives and about once a second while none does; the
  // library's own timeout, at the deadline of the largest body taken, backs them up.
  c.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_transfer_progress);
  c.easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // One second past the longest deadline, so the bounds' own checks normally end a slow transfer
  // first, with their clearer message.
  c.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(bounds.deadline_for(limit).count()) + 1000L);
  c.easy_setopt(curl, CURLOPT_USERAGENT, "Tidora-updater");
  c.easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  c.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = c.easy_perform(curl);
  // No chunk arrived for an empty body, so "started" is sent here; after any chunk this call does
  // nothing.
  if (code == CURLE_OK) emit_started(transfer);  // an empty body still starts
  c.easy_cleanup(curl);
  // The bounds' own reason comes first, since a callback that stopped the transfer leaves only a
  // generic abort code.
  if (transfer.stopped) return std::unexpected(std::move(*transfer.stopped));
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(internal("the download is larger than allowed: " + url));
  }
  if (code != CURLE_OK) {
    const std::string reason = error[0] != '\0' ? error : c.easy_strerror(code);
    const std::string message = "download of " + url + " failed: " + reason;
    // Only libcurl's timeout keeps the too-slow code; other failures are internal.
    return std::unexpected(code == CURLE_OPERATION_TIMEDOUT ? user_error_new(codes::kUpdateTooSlow, message)
                                                            : internal(message));
  }
  return std::move(transfer.body);
}

bool version_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A missing key and a non-text value both give nullopt.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Returns -1, 0 or 1 as a is older than, equal to or newer than b, or nullopt if either is
// unreadable. Examples: 1.2.3 > 1.2.3-rc.1; 1.0.0-alpha < 1.0.0-alpha.1, because more identifiers
// win when all shared ones tie; and 1.0.0+a == 1.0.0+b.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const std::optional<Version> va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (const auto& [x, y] : {std::pair{va->major, vb->major}, std::pair{va->minor, vb->minor},
                            std::pair{va->patch, vb->patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (va->pre.empty() || vb->pre.empty()) {
    // A release sorts after its pre-releases.
    if (va->pre.empty() && vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;
  }
  const std::size_t n = std::min(va->pre.size(), vb->pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

// The fields shown to the page; a missing date or notes becomes null.
Json update_info_json(const UpdateInfo& info) {
  Json json = Json::object();
  json["version"] = info.version;
  json["currentVersion"] = info.current_version;
  json["date"] = info.date ? Json(*info.date) : Json(nullptr);
  json["notes"] = info.notes ? Json(*info.notes) : Json(nullptr);
  return json;
}

std::expected<std::optional<UpdateInfo>, std::string> parse_update_manifest(
    std::string_view text, std::string_view current_version, std::string_view platform) {
  const Json manifest = Json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return std::unexpected("the update manifest is not a JSON object");
  }
  const std::optional<std::string> version = optional_text(manifest, "version");
  if (!version) return std::unexpected("the update manifest names no version");
  const std::optional<int> order = compare_versions(*version, current_version);
  if (!order) return std::unexpected("the update manifest's version is not readable: " + *version);
  // The platform entry is read only for a newer version, so a manifest without this platform still
  // reports no update to a current program.
  if (*order <= 0) return std::optional<UpdateInfo>();  // never a downgrade or a reinstall

  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return std::unexpected("the update manifest lists no platforms");
  }
  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected("the update manifest has no package for " + std::string(platform));
  }
  const std::optional<std::string> url = optional_text(*entry, "url");
  const std::optional<std::string> signature64 = optional_text(*entry, "signature");
  if (!url || !signature64) return std::unexpected("the update manifest's package entry is incomplete");
  // The decoded text is the whole signature file that the minisign checks read later.
  const std::optional<std::string> signature = base64_decode(*signature64);
  if (!signature) return std::unexpected("the update manifest's signature is not Base64");

  UpdateInfo info;
  info.version = *version;
  info.current_version = std::string(current_version);
  info.date = optional_text(manifest, "pub_date");
  info.notes = optional_text(manifest, "notes");
  info.url = *url;
  info.signature = *signature;
  return std::optional<UpdateInfo>(std::move(info));
}

bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
  if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
  if (version.empty()) return false;
  // Every occurrence is tried, each search starting one past the last match, so an early joined
  // match does not hide a later standalone one.
  for (std::size_t at = comment.find(version); at != std::string_view::npos; at = comment.find(version, at + 1)) {
    std::size_t begin = at;
    // A 'v' right before the match belongs to the version, and the character before it is checked
    // instead.
    if (begin > 0 && (comment[begin - 1] == 'v' || comment[begin - 1] == 'V')) --begin;
    // "1.0.0-1.0.2" is a pre-release of 1.0.0: a "-" or "+" right after a version part joins.
    const bool joined_before =
        begin > 0 && (version_character(comment[begin - 1]) ||
                      ((comment[begin - 1] == '-' || comment[begin - 1] == '+') && begin > 1 &&
                       (digit(comment[begin - 2]) || comment[begin - 2] == '.')));
    const std::size_t end = at + version.size();
    const bool joined_after =
        end < comment.size() &&
        (std::isalnum(static_cast<unsigned char>(comment[end])) != 0 || comment[end] == '-' || comment[end] == '+' ||
         (comment[end] == '.' && end + 1 < comment.size() && digit(comment[end + 1])));
    if (!joined_before && !joined_after) return true;
  }
  return false;
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {}

Result<std::optional<UpdateInfo>> Updater::check() const {
  if (options_.endpoints.empty()) return std::unexpected(internal("no update address is configured"));
  // The manifest has a deadline only: no time per byte and no speed floor.
  const TransferBounds bounds{options_.bounds.manifest_deadline, 0, 0, milliseconds(0)};
  UserError last_error;
  // Endpoints are tried in order only while downloads fail. The first manifest received decides,
  // even when it is unreadable, and if all fail the last endpoint's error is returned.
  for (const std::string& endpoint : options_.endpoints) {
    Result<std::string> body = https_get(endpoint, options_, kMaxManifestBytes, bounds, nullptr);
    if (!body) {
      last_error = std::move(body.error());
      continue;
    }
    auto offered = parse_update_manifest(*body, options_.current_version, options_.platform);
    if (!offered) return std::unexpected(internal(offered.error()));
    return std::move(*offered);
  }
  return std::unexpected(std::move(last_error));
}

Status Updater::download_and_install(const UpdateInfo& update, const Progress& progress) const {
  // The update may come from the page's pending check, so its version is ordered again here; an
  // unreadable version is refused too.
  const std::optional<int> order = compare_versions(update.version, options_.current_version);
  if (!order || *order <= 0) {
    return std::unexpected(
        internal("refusing to install version " + update.version + " over " + options_.current_version));
  }
  if (!is_https(update.url)) return std::unexpected(internal("refusing a non-HTTPS address: " + update.url));
  if (options_.install_path.empty()) return std::unexpected(internal("updates are installed by the desktop program only"));
  // The configured key is the Base64 of the whole public-key file text.
  const std::optional<std::string> key_file = base64_decode(options_.pubkey);
  if (!key_file) return std::unexpected(internal("the configured update key is not Base64"));
  const auto key = parse_minisign_public_key(*key_file);
  if (!key) return std::unexpected(internal(key.error()));

  // The signature covers the package, and its trusted comment names the release it was made
  // for: a package signed for another release is refused before anything is fetched.
  const auto comment = minisign_trusted_comment(*key, update.signature);
  // minisign_trusted_comment checks only the key id and the global signature; the signature over
  // the package is checked after the download.
  if (!comment) return std::unexpected(internal("the update was not installed: " + comment.error()));
  if (!trusted_comment_names_version(*comment, update.version)) {
    return std::unexpected(user_error_new(
        codes::kUpdateOtherRelease, "the update was not installed: its signature (\"" + *comment +
                                        "\") does not name the version offered, " + update.version));
  }

  const UpdaterBounds& b = options_.bounds;
  const TransferBounds bounds{b.package_deadline_base, b.package_deadline_bytes_per_second,
                              b.package_floor_bytes_per_second, b.package_floor_window};
  // The page sees "started", then one progress event per chunk, then "finished" once the download
  // ends and before the bytes are verified.
  Result<std::string> package = https_get(update.url, options_, kMaxPackageBytes, bounds, &progress);
  if (!package) return std::unexpected(std::move(package.error()));
  progress(Json{{"kind", "finished"}});

  // The same signature text is checked again, now against the bytes received.
  const auto verified = minisign_verify(*key, update.signature, *package);
  if (!verified) return std::unexpected(internal("the update was not installed: " + verified.error()));
  // Checked after verification, so even a signed empty package is refused.
  if (package->empty()) return std::unexpected(internal("the update was not installed: the package is empty"));
  // Beside the program and renamed over it in one step: the program is never half replaced.
  auto replaced = replace_file_whole(options_.install_path, *package, 0755);
  if (!replaced) return std::unexpected(internal("cannot install the update: " + replaced.error()));
  return {};
}

}  // namespace tidora
