/*
 * Runs each quoted text through /bin/sh printf and compares the output; the trailing bar shows
 * that no extra words appeared and no characters were lost.
 */
#include "engine/shell_quote.h"

#include <gtest/gtest.h>

#include "platform/child_runner.h"

namespace tidora {
namespace {

TEST(ShellQuote, TheShellSeesExactlyOneWordWithTheSameCharacters) {
  for (std::string text : {"plain", "", "it's \"q\" \\ b", "''", "$(touch x) `y` *", "a\nb", "中文 路径"}) {
    auto out = system_child_runner().run({"/bin/sh", {"-c", "printf '%s|' " + shell_single_quote(text)}, {}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, text + "|") << text;
  }
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace tidora
