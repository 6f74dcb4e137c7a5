/*
 * Wraps the text in single quotes, replacing each single quote with '\'' so the shell reads one
 * word.
 */
#include "engine/shell_quote.h"

namespace tidora {

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace tidora
