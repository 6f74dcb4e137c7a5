/*
 * Parses desktop key files into groups of raw key lines and reads typed values back out of them.
 * parse_desktop_entry stores each well-formed "Key[locale]=value" under the latest group header
 * with the value undecoded; the accessors find a line by group, key and locale and decode escapes
 * only on reading. locale_variants builds the ordered list that localized expects, and split_exec
 * splits an already decoded Exec value into words.
 */
#include "engine/apps/desktop_entry.h"

#include <algorithm>

namespace tidora {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Only the end drops '\r', so a CRLF header such as "[Desktop Entry]\r" still reads as a header.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (is_blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// "Key" or "Key[locale]"; none when the text is neither.
std::optional<std::pair<std::string, std::string>> split_key(std::string_view text) {
  std::string_view key = text;
  std::string_view locale;
  if (const auto open = text.find('['); open != std::string_view::npos) {
    if (text.back() != ']' || open == 0) return std::nullopt;
    key = text.substr(0, open);
    // For "Name[de]", size 8 and open 4 give length 8 - 4 - 2 = 2, dropping both brackets: "de".
    locale = text.substr(open + 1, text.size() - open - 2);
    if (locale.empty() || locale.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (key.empty() || !std::all_of(key.begin(), key.end(), is_key_char)) return std::nullopt;
  return std::pair{std::string(key), std::string(locale)};
}

// Decodes the string escapes; with `split`, also cuts the value at unescaped ";".
std::vector<std::string> decode(std::string_view raw, bool split) {
  // Starts with one empty item, so even an empty value yields one string and front() in the
  // accessors always exists.
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\\' && i + 1 < raw.size()) {
      const char next = raw[++i];
      switch (next) {
        case 's': out.back() += ' '; break;
        case 'n': out.back() += '\n'; break;
        case 't': out.back() += '\t'; break;
        case 'r': out.back() += '\r'; break;
        case '\\': out.back() += '\\'; break;
        // Without split, "\;" is kept as written; only list() turns it into a semicolon inside an
        // item.
        case ';': out.back() += split ? ";" : "\\;"; break;
        default:
          out.back() += '\\';
          out.back() += next;
      }
    } else if (split && c == ';') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  // A list ends with ";"; the empty item after it is not an item.
  if (split && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

const DesktopEntry::Line* DesktopEntry::find(std::string_view group, std::string_view key,
                                              std::string_view locale) const {
  // A repeated group name is searched too; the first matching line in file order wins.
  for (const auto& g : groups) {
    if (g.name != group) continue;
    for (const auto& line : g.lines) {
      if (line.key == key && line.locale == locale) return &line;
    }
  }
  return nullptr;
}

std::optional<std::string> DesktopEntry::string(std::string_view key, std::string_view group) const {
  const Line* line = find(group, key, "");
  if (line == nullptr) return std::nullopt;
  return decode(line->raw, false).front();
}

std::optional<std::string> DesktopEntry::localized(std::string_view key, const std::vector<std::string>& locales,
                                                   std::string_view group) const {
  for (const auto& locale : locales) {
    if (const Line* line = find(group, key, locale)) return decode(line->raw, false).front();
  }
  return string(key, group);
}

bool DesktopEntry::boolean(std::string_view key, std::string_view group) const {
  const Line* line = find(group, key, "");
  // Values are trimmed at parse time, so "true " counts while "True" does not.
  return line != nullptr && line->raw == "true";
}

std::optional<std::vector<std::string>> DesktopEntry::list(std::string_view key, std::string_view group) const {
  const Line* line = find(group, key, "");
  if (line == nullptr) return std::nullopt;
  return decode(line->raw, true);
}

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text) {
  DesktopEntry entry;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // size < 3 rejects "[]", so a group name is never empty; an unclosed header refuses the
      // whole file.
      if (line.back() != ']' || line.size() < 3) return std::nullopt;
      const std::string_view name = line.substr(1, line.size() - 2);
      if (name.find_first_of("[]") != std::string_view::npos) return std::nullopt;
      entry.groups.push_back({std::string(name), {}});
      continue;
    }
    // Anything before the first group means this is not a key file at all; a stray line inside
    // a group is skipped, as other readers do.
    if (entry.groups.empty()) return std::nullopt;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // Both sides of the first '=' are trimmed: "Type = Application" stores "Type" and
    // "Application"; any later '=' stays in the value.
    auto key = split_key(trim_blanks(line.substr(0, equals)));
    if (!key) continue;
    auto& group = entry.groups.back();
    // Only the current group is scanned, so the first definition wins there and the same key in
    // another group stays separate.
    const bool seen = std::any_of(group.lines.begin(), group.lines.end(), [&](const DesktopEntry::Line& l) {
      return l.key == key->first && l.locale == key->second;
    });
    if (seen) continue;
    group.lines.push_back({std::move(key->first), std::move(key->second), std::string(trim_blanks(line.substr(equals + 1)))});
  }
  if (entry.groups.empty() || entry.groups.front().name != kDesktopEntryGroup) return std::nullopt;
  return entry;
}

// Example: "sr_RS.UTF-8@latin" loses modifier "latin", then ".UTF-8", then splits into lang "sr"
// and country "RS", giving sr_RS@latin, sr_RS, sr@latin, sr.
std::vector<std::string> locale_variants(std::string_view locale) {
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string_view modifier;
  if (const auto at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  if (const auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
  std::string_view lang = locale;
  std::string_view country;
  if (const auto under = locale.find('_'); under != std::string_view::npos) {
    lang = locale.substr(0, under);
    country = locale.substr(under + 1);
  }
  if (lang.empty()) return {};
  const std::string l(lang);
  std::vector<std::string> out;
  if (!country.empty() && !modifier.empty()) out.push_back(l + "_" + std::string(country) + "@" + std::string(modifier));
  if (!country.empty()) out.push_back(l + "_" + std::string(country));
  if (!modifier.empty()) out.push_back(l + "@" + std::string(modifier));
  out.push_back(l);
  return out;
}

// in_word is set by an opening quote, so "\"\" next" still yields an empty first word; pieces with
// no blank between them join, so a"b c"d gives "ab cd".
std::optional<std::vector<std::string>> split_exec(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      // Inside quotes a backslash escapes only these four characters and is otherwise kept;
      // outside quotes it is an ordinary character.
      if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        word += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = true;
      in_word = true;
    } else if (is_blank(c) || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quoted) return std::nullopt;
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace tidora
