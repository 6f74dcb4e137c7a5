// JSON helpers: the full nlohmann header plus the conventions of Tidora's wire format.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/json_fwd.h"

namespace tidora {

// A 32-bit float written in its shortest form ("5.25", "0.1"); NaN and infinities as null.
Json json_f32(float value);
// A 64-bit float in its shortest form; NaN and infinities as null.
Json json_f64(double value);
// Compact text, non-ASCII kept as UTF-8 (invalid bytes replaced rather than throwing).
std::string json_dump(const Json& value);
// Indented with two spaces, as the self-check report prints it.
std::string json_dump_pretty(const Json& value);

// Ordered (name, value) text pairs as [[name, value], ...]; an empty array when there are none.
Json text_pairs_to_json(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tidora
