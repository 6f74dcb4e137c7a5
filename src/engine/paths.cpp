/*
 * Treats paths as lists of components. named_components drops "." and empty parts and gives up on
 * "..", and contains compares two such lists as a prefix; path_within, path_below and tilde_form
 * build on it. The probes wrap stat, lstat and realpath, turning a failure into an IoError from
 * errno. The pin functions resolve to canonical form and pass folder and target to pin_path.
 */
#include "engine/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/home.h"

namespace tidora {
namespace fs = std::filesystem;

namespace {

// The components that name something: "." and empty ones dropped. None when a ".." occurs.
std::optional<std::vector<fs::path>> named_components(const fs::path& path) {
  // The root "/" comes out as its own component, so "/h/./a/" gives "/", "h", "a", and a relative
  // path never shares a first component with an absolute one.
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out.push_back(part);
  }
  return out;
}

// `root`'s components begin `path`'s; `strict` also wants at least one more.
bool contains(const fs::path& path, const fs::path& root, bool strict) {
  const auto p = named_components(path);
  const auto r = named_components(root);
  // Example: "/h/.npmrc" against "/h/.npm" has three components each and passes the size test,
  // then fails at ".npmrc" versus ".npm".
  if (!p || !r || p->size() < r->size() || (strict && p->size() == r->size())) return false;
  return std::equal(r->begin(), r->end(), p->begin());
}

}  // namespace

fs::path expand_tilde(std::string_view text, const fs::path& home) {
  if (text == "~") return home;
  if (!text.starts_with("~/")) return fs::path(text);
  std::string_view rest = text.substr(2);
  // An absolute rest would replace the home folder when joined; it stays below it instead.
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return home / rest;
}

fs::path expand_tilde(std::string_view text) { return expand_tilde(text, home_dir_or_root()); }

std::string tilde_form(const fs::path& path, const fs::path& home) {
  if (!path_below(path, home)) return path.string();
  const auto parts = named_components(path);
  std::string out = "~";
  // path_below has already shown that both lists exist and that home's is a prefix, so the
  // dereferences hold and the loop starts just past home's components. With home "/h" and path
  // "/h/./a", the result is "~/a".
  for (auto it = parts->begin() + static_cast<std::ptrdiff_t>(named_components(home)->size()); it != parts->end(); ++it) {
    out += "/" + it->string();
  }
  return out;
}

bool path_exists(const fs::path& path, Links links) {
  struct stat st {};
  return (links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

IoResult<bool> path_is_symlink(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return S_ISLNK(st.st_mode);
}

IoResult<bool> path_is_dir(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return S_ISDIR(st.st_mode);
}

IoResult<fs::path> canonicalize_item_path(const fs::path& path) {
  // realpath with a null buffer allocates its result, which the unique_ptr frees; errno is read
  // right after the failure.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(IoError::from_errno(errno));
  return fs::path(resolved.get());
}

IoResult<std::uint32_t> owner_uid(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint32_t>(st.st_uid);
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  // Path iteration collapses repeated separators, so "/a//b" and "/a/b" compare equal here.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool path_within(const fs::path& path, const fs::path& root) { return contains(path, root, false); }

bool path_below(const fs::path& path, const fs::path& root) { return contains(path, root, true); }

std::optional<PinnedPath> pin_in_folder(const std::string& path) {
  auto canonical = canonicalize_item_path(path);
  // "/" is its own parent, so the root, which no folder holds, is refused.
  if (!canonical || !canonical->has_parent_path() || canonical->parent_path() == *canonical) return std::nullopt;
  auto pin = pin_path(canonical->parent_path().string(), canonical->string());
  if (!pin) return std::nullopt;
  return *pin;
}

std::optional<PinnedPath> pin_entry_in_folder(const std::string& path) {
  const fs::path given(path);
  const fs::path name = given.filename();
  // A trailing "/" gives an empty filename, and "." and ".." name no entry of their own, so all
  // three are refused.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto folder = canonicalize_item_path(given.parent_path());
  if (!folder) return std::nullopt;
  auto pin = pin_path(folder->string(), (*folder / name).string());
  if (!pin) return std::nullopt;
  return *pin;
}

}  // namespace tidora
