// Paths as the engine reads them: "~" expansion, the canonical form, containment by component,
// and the probes the re-checks use. One copy for every wing.
#pragma once

#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/pinned_fs.h"

namespace tidora {

// "~" alone is `home`, "~/rest" lies below it (however many slashes follow the tilde); anything
// else is a path as written.
std::filesystem::path expand_tilde(std::string_view text, const std::filesystem::path& home);
// The same against home_dir_or_root.
std::filesystem::path expand_tilde(std::string_view text);

// `path` as an item stores it: "~/rest" when it lies below `home`, else as written.
std::string tilde_form(const std::filesystem::path& path, const std::filesystem::path& home);

enum class Links { Follow, NoFollow };
// Whether `path` names something. With Follow a link counts when its target exists; with
// NoFollow the link itself counts.
bool path_exists(const std::filesystem::path& path, Links links = Links::Follow);

// Probes; each fails with the I/O error.
IoResult<bool> path_is_symlink(const std::filesystem::path& path);  // its own type
IoResult<bool> path_is_dir(const std::filesystem::path& path);      // links followed
// Absolute, every link resolved, no "." or ".." left; the path must exist.
IoResult<std::filesystem::path> canonicalize_item_path(const std::filesystem::path& path);
IoResult<std::uint32_t> owner_uid(const std::filesystem::path& path);  // links followed

// Equal as text, or component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Containment by component, never by text: ~/.npmrc is not below ~/.npm. "." and empty
// components (a trailing "/") are passed over, a relative path never lies below an absolute
// root, and a path or root with a ".." component contains nothing and lies nowhere, since
// where ".." leads depends on the links before it. Canonical paths are the usual input.
// At or below `root` (the root itself counts).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);
// Strictly below `root`.
bool path_below(const std::filesystem::path& path, const std::filesystem::path& root);

// The object at `path` pinned in the folder that holds it, both in their canonical form (what a
// move to the Trash acts on); none when it cannot be resolved.
std::optional<PinnedPath> pin_in_folder(const std::string& path);
// The same for the entry itself at `path`: its folder resolved, its own name kept, so a link
// there is pinned as the link and never as what it points at.
std::optional<PinnedPath> pin_entry_in_folder(const std::string& path);

}  // namespace tidora
