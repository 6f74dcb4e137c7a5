// The store of folder-access grants: one JSON file shared by both programs.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidora {

// One stored grant; the fields are also the JSON keys, in this order.
struct Grant {
  std::string target_key;
  std::string display_name;
  std::string path;
  std::string bookmark;  // standard Base64 with padding
  friend bool operator==(const Grant&, const Grant&) = default;
};

// <home>/Library/Application Support/folder-grants.json, or none without a home.
std::optional<std::string> grants_file_path();

// The grants of a file's text, or none when the text is not an array of grants. An element is
// an object with the four string fields (other keys ignored; a missing or repeated field, or a
// value that is not a string, refuses the whole text) or an array of exactly four strings.
std::optional<std::vector<Grant>> parse_grants(std::string_view text);
// A bookmark worth resolving: non-empty, a multiple of 4 long, Base64 alphabet only.
bool is_well_formed_bookmark(std::string_view bookmark);

// The stored grants with a well-formed bookmark, in file order. Never fails: a missing,
// unreadable or malformed file gives the empty list.
std::vector<Grant> load_grants();
// Replaces the file with `grants` (pretty JSON, two spaces) through a temporary file in the same
// folder, so a failed write leaves the previous file whole. The error is the text to show.
std::expected<void, std::string> save_grants(const std::vector<Grant>& grants);
// Loads the grants, lets `change` edit them and saves the result, all under one lock of this
// process; gives the saved list. Other processes still replace the whole file, the last writer
// winning.
std::expected<std::vector<Grant>, std::string> update_grants(
    const std::function<void(std::vector<Grant>&)>& change);

}  // namespace tidora
