/*
 * Checks the parser on one file mixing comments, CRLF, spaced "=", repeated and malformed keys,
 * escapes, lists and two groups, then refused inputs, locale ordering and Exec splitting.
 */
#include "engine/apps/desktop_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tidora {
namespace {

using ::testing::ElementsAre;

TEST(DesktopEntryParser, ReadsKeysLocalesEscapesAndListsOfTheFirstGroup) {
  // "Name[=broken" lacks its closing bracket, so split_key refuses it and the line is skipped like
  // "Bad_Key".
  const auto entry = parse_desktop_entry(
      "# a comment\n"
      "\n"
      "[Desktop Entry]\r\n"
      "Type = Application\n"
      "Name=Foo Viewer\n"
      "Name[de]=Foo-Betrachter\n"
      "Name[zh_CN]=福查看器\n"
      "Name=Second Name Ignored\n"
      "Comment=line\\none\\stwo\\ttab\\\\slash\n"
      "Categories=Graphics;Viewer\\;Editor;\n"
      "NoDisplay=true\n"
      "Hidden=True\n"
      "this line has no equals sign\n"
      "Bad_Key=x\n"
      "Name[=broken\n"
      "[Desktop Action New]\n"
      "Name=New Window\n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->string("Type"), "Application");
  EXPECT_EQ(entry->string("Name"), "Foo Viewer");  // the first of a repeated key counts
  EXPECT_EQ(entry->string("Comment"), "line\none two\ttab\\slash");
  // The escaped semicolon stays in its item and the trailing ";" adds no empty one.
  EXPECT_EQ(entry->list("Categories"), (std::vector<std::string>{"Graphics", "Viewer;Editor"}));
  EXPECT_FALSE(entry->list("OnlyShowIn"));
  EXPECT_TRUE(entry->boolean("NoDisplay"));
  EXPECT_FALSE(entry->boolean("Hidden"));  // only "true" is true
  EXPECT_FALSE(entry->string("Exec"));
  EXPECT_FALSE(entry->string("Bad_Key"));  // a malformed line inside a group is skipped
  // Keys of another group stay in that group.
  EXPECT_EQ(entry->string("Name", "Desktop Action New"), "New Window");

  struct Case {
    std::vector<std::string> locales;
    std::string name;
  };
  // "de_AT@euro" tries de_AT@euro, de_AT and de@euro before "de", the one present; "fr_FR" matches
  // nothing and an empty list goes straight to the plain key.
  const Case cases[] = {
      {locale_variants("zh_CN.UTF-8"), "福查看器"},
      {locale_variants("de_AT@euro"), "Foo-Betrachter"},  // falls back to the language
      {locale_variants("fr_FR"), "Foo Viewer"},
      {{}, "Foo Viewer"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry->localized("Name", c.locales), c.name);
}

TEST(DesktopEntryParser, RefusesFilesThatAreNotDesktopEntries) {
  // The first four texts fail in turn on no group, a key before the first header, a first group
  // other than "Desktop Entry", and an unclosed header.
  const char* bad[] = {
      "",                                               // no group at all
      "Name=Foo\n[Desktop Entry]\nType=Application\n",  // a key before any group
      "[Other]\nType=Application\n[Desktop Entry]\n",   // Desktop Entry is not the first group
      "[Desktop Entry\nType=Application\n",             // malformed header
      "\x89PNG\r\n\x1a\n binary junk",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_desktop_entry(text)) << text;
}

TEST(DesktopEntryLocales, MostSpecificFirst) {
  // The encoding is dropped while the modifier is kept both with and without the country.
  EXPECT_THAT(locale_variants("sr_RS.UTF-8@latin"), ElementsAre("sr_RS@latin", "sr_RS", "sr@latin", "sr"));
  EXPECT_THAT(locale_variants("zh_CN.UTF-8"), ElementsAre("zh_CN", "zh"));
  EXPECT_THAT(locale_variants("en"), ElementsAre("en"));
  EXPECT_TRUE(locale_variants("C").empty());
  EXPECT_TRUE(locale_variants("POSIX").empty());
  EXPECT_TRUE(locale_variants("").empty());
}

TEST(DesktopEntryExec, SplitsWordsAndQuotes) {
  struct Case {
    std::string exec;
    std::vector<std::string> words;
  };
  // Unquoted blanks split even inside a path, quotes keep one word, an escaped quote and dollar
  // lose their backslash, and an empty pair of quotes still makes a word.
  const Case cases[] = {
      {"foo %U", {"foo", "%U"}},
      {"  /opt/My App/run  --x ", {"/opt/My", "App/run", "--x"}},
      {"\"/opt/My App/run\" %f", {"/opt/My App/run", "%f"}},
      {"\"a \\\"quoted\\\" \\$word\"", {"a \"quoted\" $word"}},
      {"\"\" next", {"", "next"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_exec(c.exec), c.words) << c.exec;
  EXPECT_FALSE(split_exec("\"never closed"));
}

}  // namespace
}  // namespace tidora
