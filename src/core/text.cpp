#include "core/text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cstdint>

namespace tidora {
namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`, or returns -1
// and advances by one byte for an invalid sequence.
std::int32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  std::int32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return -1;
  }
  // A truncated sequence at the end of the text skips only its lead byte, so any bytes after it
  // are decoded on their own.
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    // Each continuation byte adds six bits: for C3 A9, cp starts at 0x03 and becomes (0x03 << 6) |
    // 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects longer-than-needed encodings (C0 80 would decode to 0), values above U+10FFFF and
  // surrogate halves.
  const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

// Also true for -1, which is why callers handle -1 before this test.
bool is_control(std::int32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Characters that show nothing or steer the display rather than print: format characters
// (bidirectional overrides, zero-width joiners), private-use and unassigned code points, and the
// line and paragraph separators.
bool is_non_printable(std::int32_t cp) {
  switch (u_charType(cp)) {
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    default: return false;
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const std::int32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      case -1: out += "\\u{fffd}"; break;
      default:
        if (is_control(cp) || is_non_printable(cp)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          // Printable characters copy their original bytes from start to the advanced i, so
          // multi-byte text passes through unchanged.
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_pair_list(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + debug_quote(pairs[i].first) + ", " + debug_quote(pairs[i].second) + ")";
  }
  out += "]";
  return out;
}

std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const std::int32_t cp = next_code_point(text, i);
    if (cp == -1) {
      out += "\\u{fffd}";
    } else if (is_control(cp) || is_non_printable(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Stopping once text is empty keeps a final line feed from adding an empty line, while "a\n\nb"
  // still gives "a", "" and "b".
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace tidora
