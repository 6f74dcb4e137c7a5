/*
 * Builds the names tried for an item moved into a Trash folder, and takes an item's name from its
 * path.
 */
#include "platform/trash_names.h"

#include <fmt/format.h>

namespace tidora {

// Examples: "Foo.app" with n 3 gives "Foo 3.app", and ".bashrc" gives ".bashrc 3". An n of 0 acts
// as 1.
std::string trash_name_candidate(std::string_view name, std::uint32_t n) {
  if (n <= 1) return std::string(name);
  // The extension starts at the last dot, unless that dot begins the name.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} {}", name, n);
  return fmt::format("{} {}{}", name.substr(0, dot), n, name.substr(dot));
}

// One character is always kept, so "/" stays "/" and becomes "unknown". "a/b//" gives "b".
std::string trash_item_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "/" || name == "." || name == "..") return "unknown";
  return std::string(name);
}

}  // namespace tidora
