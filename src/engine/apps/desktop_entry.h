// The desktop's own description of an installed program: a small key file with groups of
// "Key=Value" lines, localized keys ("Name[de]"), escapes and ";"-separated lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidora {

inline constexpr std::string_view kDesktopEntryGroup = "Desktop Entry";

class DesktopEntry {
 public:
  struct Line {
    std::string key;     // without the locale
    std::string locale;  // empty for the plain key
    std::string raw;     // the value as written, escapes kept
  };
  struct Group {
    std::string name;
    std::vector<Line> lines;
  };

  // The value of `key` with its escapes (\s \n \t \r \\) decoded; none when absent.
  std::optional<std::string> string(std::string_view key, std::string_view group = kDesktopEntryGroup) const;
  // The localized value for the first of `locales` (most specific first, as locale_variants
  // gives them) that the file carries, else the plain key.
  std::optional<std::string> localized(std::string_view key, const std::vector<std::string>& locales,
                                       std::string_view group = kDesktopEntryGroup) const;
  // "true" only; anything else (absent included) is false.
  bool boolean(std::string_view key, std::string_view group = kDesktopEntryGroup) const;
  // The ";"-separated items ("\;" keeps a semicolon), none when the key is absent.
  std::optional<std::vector<std::string>> list(std::string_view key, std::string_view group = kDesktopEntryGroup) const;

  std::vector<Group> groups;

 private:
  const Line* find(std::string_view group, std::string_view key, std::string_view locale) const;
};

// The file's groups and keys; none when it is not a key file whose first group is
// "Desktop Entry" (a line before any group, a malformed group header, no group). Comments,
// blank lines and malformed key lines are skipped; of a key given twice in a group the first counts.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text);

// The locale keys to try for a message locale "lang_COUNTRY.ENCODING@MODIFIER", most specific
// first: lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER, lang. "C", "POSIX" and empty give none.
std::vector<std::string> locale_variants(std::string_view locale);

// The arguments of an Exec value (escapes already decoded): words split on blanks, double quotes
// group a word and in them a backslash keeps the next of " ` $ \. None when a quote is left open.
std::optional<std::vector<std::string>> split_exec(std::string_view exec);

}  // namespace tidora
