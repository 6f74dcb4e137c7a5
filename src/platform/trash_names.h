// Names for items moved into a Trash folder next to others of the same name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tidora {

// The n-th name tried for `name` (n from 1): the name itself, then "Foo 2.app", "Foo 3.app";
// a name without extension (or a dot file) gets " 2" at the end.
std::string trash_name_candidate(std::string_view name, std::uint32_t n);

// The last component of a path (trailing "/" ignored), or "unknown" when it has none.
std::string trash_item_name(std::string_view path);

}  // namespace tidora
