// Forward declaration of the JSON type used everywhere (keys keep their insertion order).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tidora {
using Json = nlohmann::ordered_json;
}  // namespace tidora
