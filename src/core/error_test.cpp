#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/json.h"
#include "core/text.h"

namespace tidora {
namespace {

// A code defined only in the test, so the JSON cases show its text exactly as given.
constexpr ErrorCode kSelectionEmpty{"selection_empty"};

TEST(UserErrorJson, ParamsAreLeftOutWhenEmptyAndKeptInOrder) {
  struct Case {
    UserError error;
    std::string json;
  };
  // The last case checks that quotes, backslashes and newlines are JSON-escaped in both the
  // message and the params.
  const Case cases[] = {
      {user_error_new(kSelectionEmpty, "选择不能为空"),
       R"({"code":"selection_empty","message":"选择不能为空"})"},
      {user_error_with_param(kSelectionEmpty, "进程已退出，请重新扫描", "pid", "42"),
       R"({"code":"selection_empty","message":"进程已退出，请重新扫描","params":[["pid","42"]]})"},
      {UserError{kSelectionEmpty, "m", {{"a", "1"}, {"b", "2"}}},
       R"({"code":"selection_empty","message":"m","params":[["a","1"],["b","2"]]})"},
      {user_error_with_display_param(kSelectionEmpty, "引号\"和\\", "name", "line\nbreak"),
       R"({"code":"selection_empty","message":"引号\"和\\","params":[["name","line\nbreak"]]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_dump(user_error_to_json(c.error)), c.json);
}

TEST(UserErrorReason, OsErrorTextEndsWithTheNumber) {
  auto err = user_error_with_reason(kSelectionEmpty, "删除失败", IoError::from_errno(ENOENT));
  ASSERT_EQ(err.params.size(), 1u);
  EXPECT_EQ(err.params[0].first, "reason");
  // Relies on the C library's English strerror text for ENOENT, whose number is 2.
  EXPECT_EQ(err.params[0].second, "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::other("bad data").text(), "bad data");
}

TEST(UserErrorDebug, QuotesEscapesAndKeepsChinese) {
  EXPECT_EQ(user_error_debug(user_error_new(codes::kInternal, "数据库\"坏了\"")),
            R"(UserError { code: ErrorCode("internal"), message: "数据库\"坏了\"", params: [] })");
  UserError two{codes::kInternal, "a\tb\\", {{"path", "/x\ny"}, {"reason", "\x1b[0m\x7f"}}};
  EXPECT_EQ(user_error_debug(two),
            R"(UserError { code: ErrorCode("internal"), message: "a\tb\\", params: [("path", "/x\ny"), ("reason", "\u{1b}[0m\u{7f}")] })");
}

TEST(DebugQuote, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\r\n\t", R"("\r\n\t")"},
      {"it's", R"("it's")"},
      {"\xc2\x85", R"("\u{85}")"},          // C1 control
      {"\xff", R"("\u{fffd}")"},             // invalid byte
      {"清理失败", R"("清理失败")"},
      {"a\xe2\x80\xaetxt", R"("a\u{202e}txt")"},  // right-to-left override
      {"x\xe2\x80\xa8y", R"("x\u{2028}y")"},     // line separator
      {"\xee\x80\x80", R"("\u{e000}")"},         // private use
      {"\xe3\x80\x80é", "\"\xe3\x80\x80é\""},     // ideographic space prints
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quote(in), out) << in;
  EXPECT_EQ(debug_pair_list({}), "[]");
  EXPECT_EQ(debug_pair_list({{"path", "~/a\"b"}, {"n", "1"}}), R"([("path", "~/a\"b"), ("n", "1")])");
}

TEST(EscapeControlChars, NothingThatDrivesOrHidesInATerminalGetsThroughBare) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\x1b[31mb", "a\\u{1b}[31mb"},                    // ESC
      {"t\x07", "t\\u{7}"},                                // BEL
      {"a\rb\nc\td", "a\\u{d}b\\u{a}c\\u{9}d"},              // CR, LF, TAB
      {"\x7f", "\\u{7f}"},                                  // DEL
      {"\xc2\x85\xc2\x9b" "2J", "\\u{85}\\u{9b}2J"},            // C1 controls (NEL, CSI)
      {"a\xe2\x80\xaetxt.exe", "a\\u{202e}txt.exe"},        // right-to-left override
      {"x\xe2\x80\xa8y\xe2\x80\xa9z", "x\\u{2028}y\\u{2029}z"},  // line and paragraph separators
      {"a\xe2\x80\x8b" "b", "a\\u{200b}b"},                    // zero width space
      {"\xef\xbb\xbf" "bom", "\\u{feff}bom"},                   // byte order mark
      {"\xff", "\\u{fffd}"},                               // invalid byte
      // Printable text stays as it is, quotes and backslashes included.
      {"微信 \"Helper\" \\ é\xe3\x80\x80", "微信 \"Helper\" \\ é\xe3\x80\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_control_chars(in), out) << in;
}

TEST(ScanProgressJson, KeysInOrderWithZeroCounts) {
  // Zero counts are still written, so no key is ever left out.
  ScanProgress p{"scanStage.npm", "done", 0, 0};
  EXPECT_EQ(json_dump(scan_progress_to_json(p)),
            R"({"stage":"scanStage.npm","state":"done","item_count":0,"found_bytes":0})");
}

TEST(JsonFloats, ShortestFormAndNullForNonFinite) {
  // json_f32 prints the shortest text that reads back as the same float, so 0.1f shows as 0.1, and
  // whole values keep '.0'.
  EXPECT_EQ(json_dump(json_f32(5.25f)), "5.25");
  EXPECT_EQ(json_dump(json_f32(0.1f)), "0.1");
  EXPECT_EQ(json_dump(json_f32(100.0f)), "100.0");
  EXPECT_EQ(json_dump(json_f32(std::numeric_limits<float>::quiet_NaN())), "null");
  EXPECT_EQ(json_dump(json_f64(-std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(json_dump(json_f64(0.1)), "0.1");
}

}  // namespace
}  // namespace tidora
