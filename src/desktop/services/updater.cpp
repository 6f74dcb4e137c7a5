#include "desktop/services/updater.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <charconv>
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
constexpr std::size_t kMaxManifestBytes = 1u << 20;

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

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
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* curl);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* curl);
  const char* (*easy_strerror)(CURLcode code);
};

template <typename F>
bool resolve(void* library, const char* name, F& call) {
  call = reinterpret_cast<F>(::dlsym(library, name));
  return call != nullptr;
}

// Loads the library on first use and keeps it for the rest of the process.
std::expected<const CurlCalls*, std::string> curl_calls(const std::string& library) {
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
  if (!resolve(handle, "curl_global_init", calls.global_init) || !resolve(handle, "curl_easy_init", calls.easy_init) ||
      !resolve(handle, "curl_easy_setopt", calls.easy_setopt) ||
      !resolve(handle, "curl_easy_perform", calls.easy_perform) ||
      !resolve(handle, "curl_easy_getinfo", calls.easy_getinfo) ||
      !resolve(handle, "curl_easy_cleanup", calls.easy_cleanup) ||
      !resolve(handle, "curl_easy_strerror", calls.easy_strerror)) {
    ::dlclose(handle);
    return std::unexpected("the download could not start: " + library + " lacks a call it needs");
  }
  calls.global_init(CURL_GLOBAL_DEFAULT);
  return &loaded.emplace(library, calls).first->second;
}

struct Transfer {
  const CurlCalls* calls = nullptr;
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
  CURL* curl = nullptr;
  const Updater::Progress* progress = nullptr;
  bool started = false;
};

void emit_started(Transfer& transfer) {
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

// GET over HTTPS with the peer's certificate and host name checked; redirects stay on HTTPS.
std::expected<std::string, std::string> https_get(const std::string& url, const UpdaterOptions& options,
                                                  std::size_t limit,
                                                  const Updater::Progress* progress) {
  if (!is_https(url)) return std::unexpected("refusing a non-HTTPS address: " + url);
  const auto calls = curl_calls(options.curl_library);
  if (!calls) return std::unexpected(calls.error());
  const CurlCalls& c = **calls;
  CURL* curl = c.easy_init();
  if (curl == nullptr) return std::unexpected("the download could not start");
  Transfer transfer;
  transfer.calls = &c;
  transfer.limit = limit;
  transfer.curl = curl;
  transfer.progress = progress;
  char error[CURL_ERROR_SIZE] = {};
  c.easy_setopt(curl, CURLOPT_URL, url.c_str());
  c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  c.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  c.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.test_ca_file.empty()) c.easy_setopt(curl, CURLOPT_CAINFO, options.test_ca_file.c_str());
  c.easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer (under 1 byte/s for a minute) ends instead of hanging the call.
  c.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  c.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  c.easy_setopt(curl, CURLOPT_USERAGENT, "Tidora-updater");
  c.easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  c.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = c.easy_perform(curl);
  if (code == CURLE_OK) emit_started(transfer);  // an empty body still starts
  c.easy_cleanup(curl);
  if (transfer.too_large) return std::unexpected("the download is larger than allowed: " + url);
  if (code != CURLE_OK) {
    const std::string reason = error[0] != '\0' ? error : c.easy_strerror(code);
    return std::unexpected("download of " + url + " failed: " + reason);
  }
  return std::move(transfer.body);
}

std::optional<std::string> optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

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

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {}

std::expected<std::optional<UpdateInfo>, std::string> Updater::check() const {
  if (options_.endpoints.empty()) return std::unexpected("no update address is configured");
  std::string last_error;
  for (const std::string& endpoint : options_.endpoints) {
    std::expected<std::string, std::string> body = https_get(endpoint, options_, kMaxManifestBytes, nullptr);
    if (!body) {
      last_error = body.error();
      continue;
    }
    return parse_update_manifest(*body, options_.current_version, options_.platform);
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> Updater::download_and_install(const UpdateInfo& update,
                                                               const Progress& progress) const {
  const std::optional<int> order = compare_versions(update.version, options_.current_version);
  if (!order || *order <= 0) {
    return std::unexpected("refusing to install version " + update.version + " over " +
                           options_.current_version);
  }
  if (!is_https(update.url)) return std::unexpected("refusing a non-HTTPS address: " + update.url);
  if (options_.install_path.empty()) return std::unexpected("updates are installed by the desktop program only");
  const std::optional<std::string> key_file = base64_decode(options_.pubkey);
  if (!key_file) return std::unexpected("the configured update key is not Base64");
  const auto key = parse_minisign_public_key(*key_file);
  if (!key) return std::unexpected(key.error());

  std::expected<std::string, std::string> package = https_get(update.url, options_, kMaxPackageBytes, &progress);
  if (!package) return std::unexpected(package.error());
  progress(Json{{"kind", "finished"}});

  const auto verified = minisign_verify(*key, update.signature, *package);
  if (!verified) return std::unexpected("the update was not installed: " + verified.error());
  if (package->empty()) return std::unexpected("the update was not installed: the package is empty");
  // Beside the program and renamed over it in one step: the program is never half replaced.
  auto replaced = replace_file_whole(options_.install_path, *package, 0755);
  if (!replaced) return std::unexpected("cannot install the update: " + replaced.error());
  return {};
}

}  // namespace tidora
