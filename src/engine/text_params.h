// Ordered (name, value) pairs that fill the placeholders of a user-interface text key.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tidora {

using TextParams = std::vector<std::pair<std::string, std::string>>;

}  // namespace tidora
