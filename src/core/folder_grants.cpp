/*
 * Keeps the folder grants in one JSON file under the user data folder. parse_grants turns the text
 * into grants and refuses the whole text for any bad element or repeated field. load_grants reads
 * the file, drops grants with malformed bookmarks and falls back to an empty list. save_grants
 * writes the JSON to a unique temporary file, syncs it and renames it over the old file.
 * update_grants runs load, a caller's edit and save under one mutex of the process.
 */
#include "core/folder_grants.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/error.h"
#include "core/file_read.h"
#include "core/home.h"
#include "core/json.h"

namespace tidora {
namespace {

constexpr std::array<std::string_view, 4> kFields = {"target_key", "display_name", "path",
                                                     "bookmark"};

// Fills the four values from either shape and gives none at the first wrong type, wrong length or
// missing key; keys of an object outside kFields are never looked at.
std::optional<Grant> grant_from_json(const Json& element) {
  std::array<std::string, 4> values;
  if (element.is_array()) {
    if (element.size() != kFields.size()) return std::nullopt;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (!element[i].is_string()) return std::nullopt;
      values[i] = element[i].get<std::string>();
    }
  } else if (element.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = element.find(std::string(kFields[i]));
      if (it == element.end() || !it->is_string()) return std::nullopt;
      values[i] = it->get<std::string>();
    }
  } else {
    return std::nullopt;
  }
  return Grant{std::move(values[0]), std::move(values[1]), std::move(values[2]),
               std::move(values[3])};
}

}  // namespace

std::optional<std::string> grants_file_path() {
  auto dir = user_data_dir();
  if (!dir) return std::nullopt;
  return *dir + "/folder-grants.json";
}

std::optional<std::vector<Grant>> parse_grants(std::string_view text) {
  // The JSON reader keeps the last of two equal keys without a word; a grant that names a
  // field twice is ambiguous, so watch the keys of every element object while parsing.
  struct Frame {
    bool is_object;
    std::set<std::string> keys;
  };
  std::vector<Frame> frames;
  bool repeated = false;
  // One frame is kept per open object or array. A key belongs to a grant element exactly when two
  // frames are open, the outer an array and the inner an object. Deeper keys and keys not in
  // kFields are not tracked, and each element's key set goes away when its object ends. Returning
  // true keeps every value.
  Json::parser_callback_t watch = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        frames.push_back({true, {}});
        break;
      case Json::parse_event_t::array_start:
        frames.push_back({false, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Json::parse_event_t::key:
        if (frames.size() == 2 && !frames[0].is_object && frames[1].is_object &&
            parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (std::find(kFields.begin(), kFields.end(), key) != kFields.end() &&
              !frames[1].keys.insert(key).second) {
            repeated = true;
          }
        }
        break;
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  Json root;
  try {
    root = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  // A root that is not an array, such as a lone object, is refused here; trailing content and
  // invalid UTF-8 make the parse above throw instead.
  if (repeated || !root.is_array()) return std::nullopt;
  std::vector<Grant> grants;
  grants.reserve(root.size());
  for (const auto& element : root) {
    auto grant = grant_from_json(element);
    if (!grant) return std::nullopt;
    grants.push_back(std::move(*grant));
  }
  return grants;
}

bool is_well_formed_bookmark(std::string_view bookmark) {
  // Only length and alphabet are checked, not where '=' stands. "abc" fails on its length of 3,
  // "ab-d" fails on '-', and "Zm8=" passes.
  if (bookmark.empty() || bookmark.size() % 4 != 0) return false;
  for (char c : bookmark) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

std::vector<Grant> load_grants() {
  auto path = grants_file_path();
  if (!path) return {};
  const auto text = read_file_contents(*path);
  if (!text) return {};
  auto parsed = parse_grants(*text);
  if (!parsed) return {};
  std::vector<Grant> kept;
  // Grants are filtered one at a time, so a bad bookmark drops only that grant, while a bad
  // element empties the whole list in parse_grants.
  for (auto& grant : *parsed) {
    if (is_well_formed_bookmark(grant.bookmark)) kept.push_back(std::move(grant));
  }
  return kept;
}

std::expected<void, std::string> save_grants(const std::vector<Grant>& grants) {
  auto path = grants_file_path();
  if (!path) return std::unexpected(std::string("拿不到应用数据目录"));

  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
  if (ec) {
    return std::unexpected(fmt::format("创建目录失败：{}", IoError::from_errno(ec.value()).text()));
  }

  std::string text;
  try {
    Json list = Json::array();
    for (const auto& g : grants) {
      Json item = Json::object();
      item["target_key"] = g.target_key;
      item["display_name"] = g.display_name;
      item["path"] = g.path;
      item["bookmark"] = g.bookmark;
      list.push_back(std::move(item));
    }
    // The dump uses a two-space indent and writes non-ASCII text as UTF-8 rather than escaping it.
    // Strict error handling makes a field with invalid UTF-8 throw, which becomes the 序列化失败 text.
    text = list.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return std::unexpected(fmt::format("序列化失败：{}", e.what()));
  }

  // The new list goes to a fresh file beside the old one and is renamed over it: a crash or
  // a full disk mid-write leaves the previous grants intact instead of a truncated file that
  // would load as no grants at all.
  static std::atomic<unsigned> counter{0};
  const std::string dir = std::filesystem::path(*path).parent_path().string();
  std::string temp;
  int fd = -1;
  // O_EXCL refuses a name that already exists, so a leftover or concurrent temporary file sends
  // the loop to the next counter value, for at most 100 tries. Any other open error stops the loop
  // at once. The 0666 mode is narrowed by the umask.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = fmt::format("{}/.folder-grants.json.{}.{}.tmp", dir, ::getpid(), counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(fmt::format("写入失败：{}", IoError::from_errno(errno).text()));
  // Closes the descriptor if it is still open and removes the temporary file, so a failed save
  // leaves nothing beside the grants file.
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("写入失败：{}", IoError::from_errno(err).text()));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushing the data before the rename means the name never points to a file whose bytes are not
  // yet on disk.
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  // fd is cleared first so that fail does not close it a second time; an EINTR from close counts
  // as success.
  fd = -1;
  if (closed != 0 && errno != EINTR) return fail(errno);
  // rename swaps the name in one step, so a reader opens either the old file or the new one, never
  // a partial list.
  if (::rename(temp.c_str(), path->c_str()) != 0) return fail(errno);
  return {};
}

std::expected<std::vector<Grant>, std::string> update_grants(
    const std::function<void(std::vector<Grant>&)>& change) {
  // Grant and revoke each load, change and save the whole list; without one lock, two changes
  // in this process could each save a list that lacks the other's change.
  static std::mutex mutex;
  // The lock is held across load, change and save; change must not call update_grants, because the
  // mutex is not recursive.
  std::lock_guard lock(mutex);
  auto grants = load_grants();
  change(grants);
  // When the save fails, the edited list is discarded. Since load_grants drops malformed
  // bookmarks, a successful update also removes them from the file.
  if (auto saved = save_grants(grants); !saved) return std::unexpected(std::move(saved).error());
  return grants;
}

}  // namespace tidora
