#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tidora {

Json json_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // Take the float's shortest text and hand the writer the double nearest to it: the writer's
  // own shortest form of that double then has the same digits.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return static_cast<double>(value);
  *end = '\0';
  return std::strtod(buf, nullptr);
}

Json json_f64(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

std::string json_dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Json text_pairs_to_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json out = Json::array();
  for (const auto& [name, value] : pairs) out.push_back(Json::array({name, value}));
  return out;
}

}  // namespace tidora
