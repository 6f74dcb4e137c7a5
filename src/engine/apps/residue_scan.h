// An application's leftovers in the user's Library and a few tool folders: what the uninstaller
// offers to move to the Trash with the bundle, and the scope rules every leftover must obey.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/home.h"
#include "core/json_fwd.h"
#include "engine/apps/app_types.h"

namespace tidora {

class ScanProgressSink;

namespace codes {
inline constexpr ErrorCode kResiduePathOutOfScope{"residue_path_out_of_scope"};
}  // namespace codes

// The Library folders searched, in listing order; each inside <home>/Library.
inline constexpr std::array<std::string_view, 9> residue_library_folders = {
    "Application Support", "Caches", "Preferences", "Logs", "Containers", "Group Containers",
    "Saved Application State", "HTTPStorages", "WebKit"};

// Data some applications keep outside the Library folders above. A pattern ending in ".*"
// matches every identifier that begins with the pattern minus its "*"; any other must be equal.
struct AppExtraDataRule {
  std::string_view pattern;
  std::vector<std::string_view> paths;
  std::string_view label;
};
const std::vector<AppExtraDataRule>& app_extra_data_rules();
bool extra_rule_matches(std::string_view pattern, std::string_view bundle_id);

struct ResidueItem {
  std::string path;
  std::string category;
  std::uint64_t size_bytes = 0;
  bool is_dev_tool = false;
  bool selected = true;
  std::string selection_key;
  std::optional<PinnedPath> pin;  // the exact bytes and object found; never sent
};

struct AppResidue {
  std::string app_key;
  std::string bundle_id;
  std::string app_name;
  std::vector<ResidueItem> items;
  std::uint64_t total_bytes = 0;
  bool scan_complete = false;
};

struct ResidueAppInput {
  std::string app_key;
  InstalledAppEntry app;
};



// Where leftovers may be: strictly inside a Library root (the XDG places count as such), or
// inside or equal to an extra root. Canonical paths.
struct ResidueScope {
  std::vector<std::string> library_roots;
  std::vector<std::string> extra_roots;
};

// The names an application's data folders go by in the XDG places: its id, then its name as
// written, lower-cased, with blanks as "-" and without blanks.
std::vector<std::string> xdg_leftover_names(const InstalledAppEntry& app);

// A desktop program's leftovers in the user's XDG places: <config>/<x>, <cache>/<x>, <data>/<x>,
// <state>/<x> for every name x of xdg_leftover_names (compared without case), ~/.var/app/<id>
// and <config>/autostart/<id>.desktop. Never the home or one of the user's own folders, never
// the desktop's shared folders (applications, icons, Trash, autostart, ...), never a name that
// another of `listed` also goes by. Paths resolved as the Library items are; each must pass
// `scope`.
std::vector<ResidueItem> scan_xdg_leftovers(const InstalledAppEntry& app, const std::vector<InstalledAppEntry>& listed,
                                            const std::string& home, const ResidueScope& scope);

// The canonical form of the nearest existing ancestor joined with the components below it that
// do not exist yet; none when no ancestor resolves or a remembered component is not a name.
std::optional<std::string> canonicalize_existing_prefix(std::string_view path);

ResidueScope build_residue_scope(std::string_view bundle_id,
                                 const std::optional<std::string>& home = user_home_dir());
// Nothing, or "residue_path_out_of_scope" naming the path as given.
Status check_residue_in_scope(std::string_view path, const ResidueScope& scope);

// What a folder or a file occupies (cache_dir_size: links followed at the top only), or 0.
std::uint64_t residue_path_size(const std::string& path);

// The direct entries of the Library folders, read once per batch.
struct LibraryEntry {
  std::string name;  // invalid UTF-8 replaced
  std::string path;  // bytes as on disk
};
struct LibraryFolder {
  std::string_view name;
  std::vector<LibraryEntry> entries;
};
using LibraryListing = std::vector<LibraryFolder>;

// None without a home or when <home>/Library cannot be stat'ed; folders that cannot be listed
// are left out.
std::optional<LibraryListing> list_residue_library(const std::optional<std::string>& home);

// One application's leftovers; reports "done" to `sink` (may be null) when finished.
// Desktop programs (not bundles) also get their XDG leftovers; `listed` is every application of
// the installed-applications snapshot.
AppResidue scan_app_residues(const ResidueAppInput& input, const std::optional<LibraryListing>& listing,
                             const std::optional<std::string>& home, ScanProgressSink* sink,
                             const std::vector<InstalledAppEntry>& listed = {});

// Lists the Library once and scans every application on the data-parallel pool; results in
// input order.
std::vector<AppResidue> residue_batch_scan_task(const std::vector<ResidueAppInput>& inputs,
                                                ScanProgressSink* sink,
                                                const std::optional<std::string>& home = user_home_dir(),
                                                const std::vector<InstalledAppEntry>& listed = {});

Json residue_item_to_json(const ResidueItem& item);
// {"app_key", "residue": {"bundle_id", "app_name", "items", "total_bytes", "scan_complete"}}
Json app_residue_to_json(const AppResidue& residue);

}  // namespace tidora
