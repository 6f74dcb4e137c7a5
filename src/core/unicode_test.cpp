#include "core/unicode.h"

#include <gtest/gtest.h>

namespace tidora {
namespace {

TEST(Utf8Lossy, ReplacesEachIllFormedSubsequence) {
  struct Case {
    std::string in, out;
    bool valid;
  };
  const Case cases[] = {
      {"plain", "plain", true},
      {"飞书", "飞书", true},
      {"a\xFF" "b", "a\uFFFD" "b", false},
      // A truncated three-byte sequence is one replacement, not two.
      {"x\xE9\xA3" "y", "x\uFFFD" "y", false},
      // A surrogate encoded in UTF-8 is ill-formed byte by byte.
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", false},
      {"\xC0\xAF", "\uFFFD\uFFFD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.out;
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.out;
  }
}

TEST(TrimUnicode, TrimsEveryWhiteSpaceCharacterButNothingElse) {
  EXPECT_EQ(trim_unicode(" \t Foo Bar \n"), "Foo Bar");
  // Ideographic space and no-break space are white space; a zero-width space is not.
  EXPECT_EQ(trim_unicode("\u3000\u00A0名字\u3000"), "名字");
  EXPECT_EQ(trim_unicode("\u200BX"), "\u200BX");
  EXPECT_EQ(trim_unicode(" \u3000 "), "");
  EXPECT_EQ(trim_unicode(""), "");
  EXPECT_EQ(trim_unicode(" \xFF "), "\xFF");
}

TEST(ToLowerUnicode, FoldsBeyondAscii) {
  EXPECT_EQ(to_lower_unicode("Google CHROME"), "google chrome");
  EXPECT_EQ(to_lower_unicode("ÄÖÜ"), "äöü");
  // Capital sigma becomes final sigma at the end of a word.
  EXPECT_EQ(to_lower_unicode("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(to_lower_unicode("İ"), "i\u0307");
  EXPECT_EQ(to_lower_unicode("A\xFF"), "a\uFFFD");
}

TEST(SplitUnicodeWhitespace, DropsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_unicode_whitespace("  a  b\tc\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_unicode_whitespace("a\u3000b"), (V{"a", "b"}));
  EXPECT_EQ(split_unicode_whitespace(" \t "), V{});
  EXPECT_EQ(split_unicode_whitespace("one"), V{"one"});
}

}  // namespace
}  // namespace tidora
