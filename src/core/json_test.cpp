/*
 * Tests read_request_json. Repeated keys must survive in order and dump back byte for byte, and
 * malformed text must fail with the parser's message. The depth limit is checked at its exact edge
 * for arrays, objects and mixed nesting.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tidora {
namespace {

// `depth` openings around `inner`, closed again.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "") {
  std::string text;
  // For example, nested(2, "[", "]", "0") gives "[[0]]".
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(ReadRequestJson, KeepsRepeatedKeysInOrderAndRefusesWhatTheParserRefuses) {
  const char* text = R"({"a":{"x":1,"x":[2,{"y":3,"y":4}]},"b":true})";
  auto kept = read_request_json(text);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  // The compact dump matches the input only because every repeated member was appended in its
  // original place.
  EXPECT_EQ(json_dump(*kept), text);
  // The first "x" is found, with value 1, not the later array.
  EXPECT_EQ((*kept)["a"]["x"], 1);  // lookups find the first member

  // These are a trailing comma, trailing text, empty input, non-JSON text and a cut-off value; the
  // parser refuses each one itself.
  for (const char* bad : {R"({"a":1,})", R"({"a":1} x)", "", "garbage", R"({"a":)"}) {
    auto read = read_request_json(bad);
    ASSERT_FALSE(read.has_value()) << bad;
    EXPECT_NE(read.error().find("parse error"), std::string::npos) << read.error();
  }
}

TEST(ReadRequestJson, RefusesNestingDeeperThanTheLimitBeforeItIsBuilt) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The outer object is one level, so 63 nested objects reach 64 levels and are accepted, while 64
  // reach 65 and are refused. Each "[{" pair opens two levels, so 32 pairs make 64 and 33 make 66.
  const Case cases[] = {
      {nested(kMaxRequestDepth), true},
      {nested(kMaxRequestDepth + 1), false},
      // Objects count like arrays, and mixed nesting too.
      {R"({"cmd":"x","args":)" + nested(kMaxRequestDepth - 1, R"({"a":)", "}", "0") + "}", true},
      {R"({"cmd":"x","args":)" + nested(kMaxRequestDepth, R"({"a":)", "}", "0") + "}", false},
      {nested(kMaxRequestDepth / 2, "[{\"k\":", "}]", "0"), true},
      {nested(kMaxRequestDepth / 2 + 1, "[{\"k\":", "}]", "0"), false},
      // Far beyond any stack: refused while reading, never built, never unbalanced.
      {nested(100000), false},
      {std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    auto read = read_request_json(c.text);
    EXPECT_EQ(read.has_value(), c.accepted) << c.text.substr(0, 80);
    // A case accepted by mistake has already failed above and has no error to compare.
    if (!c.accepted && !read) {
      EXPECT_EQ(read.error(), "nested deeper than 64 levels");
    }
  }
}

}  // namespace
}  // namespace tidora
