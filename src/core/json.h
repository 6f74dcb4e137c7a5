// JSON helpers: the full nlohmann header plus the conventions of Tidora's wire format.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_fwd.h"

namespace tidora {

// A 32-bit float written in its shortest form ("5.25", "0.1"); NaN and infinities as null.
Json json_f32(float value);
// A 64-bit float in its shortest form; NaN and infinities as null.
Json json_f64(double value);
// An empty object with room for `members` members.
Json json_object_with_room(std::size_t members);
// Appends the member `name`, which `object` must not hold yet, without first looking for it as
// `object[name] = value` does: for the rows of long lists, written member by member.
void json_append_new(Json& object, std::string_view name, Json value);

// Compact text, non-ASCII kept as UTF-8 (invalid bytes replaced rather than throwing).
std::string json_dump(const Json& value);
// Indented with two spaces, as the self-check report prints it.
std::string json_dump_pretty(const Json& value);

// Ordered (name, value) text pairs as [[name, value], ...]; an empty array when there are none.
Json text_pairs_to_json(const std::vector<std::pair<std::string, std::string>>& pairs);

// How deeply a request may nest its arrays and objects; real calls use a handful of levels.
inline constexpr std::size_t kMaxRequestDepth = 64;

// The one reader of requests from outside (the page's calls, the test driver's lines). Reads
// JSON text as the usual parser does, except that an object keeps every member in order, a
// repeated key included, so that a strict reader can refuse repeats (lookups by key find the
// first member); and text nested deeper than kMaxRequestDepth is refused while it is read,
// before any of it becomes a value, so hostile nesting meets no recursion anywhere. Fails with
// the parser's message, or "nested deeper than 64 levels".
std::expected<Json, std::string> read_request_json(std::string_view text);

}  // namespace tidora
