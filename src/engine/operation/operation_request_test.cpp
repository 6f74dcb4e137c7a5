/*
 * Checks that read_prepare_operation_request accepts each request variant with the "type" tag in
 * any position, and refuses malformed shapes with exact error texts. Texts go through
 * read_request_json, which keeps repeated members so the reader can refuse them. One test feeds a
 * Json::parse value instead, and the last one spot-checks the wire names of the two enumerations.
 */
#include "engine/operation/operation_request.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace tidora {
namespace {

// A parse failure comes back prefixed "parse: ", so it can never equal an expected reader message
// and shows up plainly in an assertion.
std::expected<PrepareOperationRequest, std::string> read_text(std::string_view text) {
  auto value = read_request_json(text);
  if (!value) return std::unexpected("parse: " + value.error());
  return read_prepare_operation_request(*value);
}

TEST(OperationRequest, ReadsEveryVariantWithTheTagAnywhere) {
  struct Case {
    const char* json;
    PrepareOperationRequest expected;
  };
  // The tag appears first, last and in the middle. Empty arrays, an empty snapshot_id and the keys
  // " k" and "k" are all read exactly as given, because the reader checks only shape and type,
  // never content.
  const Case cases[] = {
      {R"({"type":"cache","snapshot_id":"s","item_keys":[]})", CacheRequest{"s", {}}},
      {R"({"snapshot_id":"s","item_keys":["a","b"],"type":"cache"})", CacheRequest{"s", {"a", "b"}}},
      {R"({"type":"process","snapshot_id":"s","process_keys":["k"],"mode":"force"})",
       ProcessRequest{"s", {"k"}, TerminationMode::Force}},
      {R"({"mode":"graceful","type":"app_terminate","snapshot_id":"s","app_keys":["a"]})",
       AppTerminateRequest{"s", {"a"}, TerminationMode::Graceful}},
      {R"({"type":"app_graceful_quit","snapshot_id":"s","app_keys":["a"]})", AppGracefulQuitRequest{"s", {"a"}}},
      {R"({"type":"uninstall","app_snapshot_id":"a","residue_snapshot_id":"r","app_keys":["x"],)"
       R"("residue_keys":[],"quit_running":true})",
       UninstallRequest{"a", "r", {"x"}, {}, true}},
      {R"({"type":"docker","snapshot_id":"s","action":"prune","target_keys":[]})",
       DockerRequest{"s", DockerAction::Prune, {}}},
      {R"({"target_keys":[" k","k"],"action":"remove_volume","snapshot_id":"","type":"docker"})",
       DockerRequest{"", DockerAction::RemoveVolume, {" k", "k"}}},
  };
  // ASSERT stops at the first case that fails to read and prints both its text and the reader's
  // error.
  for (const auto& c : cases) {
    auto got = read_text(c.json);
    ASSERT_TRUE(got.has_value()) << c.json << " -> " << got.error();
    EXPECT_EQ(*got, c.expected) << c.json;
  }
}

TEST(OperationRequest, RefusesEveryShapeFaultWithTheReaderText) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The error texts are compared whole. A missing field is reported by the first one in
  // declaration order, so {"type":"cache"} names snapshot_id rather than item_keys. An
  // unknown-field message lists that variant's own fields, with "or" for two and "one of" for
  // three or more. Neither the integer 1 nor the string "true" is taken as a boolean.
  const Case cases[] = {
      // The value itself.
      {R"([])", "invalid type: sequence, expected internally tagged enum PrepareOperationRequest"},
      {R"("cache")", "invalid type: string \"cache\", expected internally tagged enum PrepareOperationRequest"},
      {R"(null)", "invalid type: null, expected internally tagged enum PrepareOperationRequest"},
      // The tag.
      {R"({"snapshot_id":"s","item_keys":[]})", "missing field `type`"},
      {R"({"type":"cache","snapshot_id":"s","type":"cache","item_keys":[]})", "duplicate field `type`"},
      {R"({"type":"Cache","snapshot_id":"s","item_keys":[]})",
       "unknown variant `Cache`, expected one of `cache`, `process`, `app_terminate`, `app_graceful_quit`, "
       "`uninstall`, `docker`"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
      // Fields: unknown, repeated, missing (first in declaration order), no defaults.
      {R"({"type":"cache","snapshot_id":"s","item_keys":[],"note":"hi"})",
       "unknown field `note`, expected `snapshot_id` or `item_keys`"},
      {R"({"note":1,"type":"docker","snapshot_id":"s"})",
       "unknown field `note`, expected one of `snapshot_id`, `action`, `target_keys`"},
      {R"({"type":"cache","snapshot_id":"s","item_keys":[],"snapshot_id":"t"})", "duplicate field `snapshot_id`"},
      {R"({"type":"cache"})", "missing field `snapshot_id`"},
      {R"({"type":"uninstall","app_snapshot_id":"a","residue_snapshot_id":"r","app_keys":[],"residue_keys":[]})",
       "missing field `quit_running`"},
      {R"({"type":"process","snapshot_id":"s","process_keys":["k"]})", "missing field `mode`"},
      {R"({"type":"docker","snapshot_id":"s","action":"prune"})", "missing field `target_keys`"},
      // Types: nothing is converted.
      {R"({"type":"app_graceful_quit","snapshot_id":"s","app_keys":["a",5]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"type":"cache","snapshot_id":null,"item_keys":[]})", "invalid type: null, expected a string"},
      {R"({"type":"cache","snapshot_id":"s","item_keys":"k"})", "invalid type: string \"k\", expected a sequence"},
      {R"({"type":"uninstall","app_snapshot_id":"a","residue_snapshot_id":"r","app_keys":[],)"
       R"("residue_keys":[],"quit_running":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"uninstall","app_snapshot_id":"a","residue_snapshot_id":"r","app_keys":[],)"
       R"("residue_keys":[],"quit_running":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"cache","snapshot_id":1.5,"item_keys":[]})", "invalid type: floating point `1.5`, expected a string"},
      // Enumerations are case-sensitive; the single-key object form is not taken.
      {R"({"type":"process","snapshot_id":"s","process_keys":["k"],"mode":"Force"})",
       "unknown variant `Force`, expected `graceful` or `force`"},
      {R"({"type":"app_terminate","snapshot_id":"s","app_keys":[],"mode":{"force":null}})",
       "invalid type: map, expected enum TerminationMode"},
      {R"({"type":"docker","snapshot_id":"s","action":"remove","target_keys":[]})",
       "unknown variant `remove`, expected one of `remove_image`, `remove_container`, `remove_volume`, `prune`"},
  };
  // Each case must fail, and its message must match character for character.
  for (const auto& c : cases) {
    auto got = read_text(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error(), c.error) << c.json;
  }
}

// The first text holds no snapshot_id or process_keys. Because "mode" comes before "extra", the
// enumeration error is reported first. In the second text "extra" is met first, so the
// unknown-field error wins, and the missing fields are never reported in either.
TEST(OperationRequest, MembersAreCheckedInTheirOrderBeforeMissingOnes) {
  // The first faulty member decides; a missing field is only reported when all present ones
  // are fine.
  auto got = read_text(R"({"type":"process","mode":"FORCE","extra":1})");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "unknown variant `FORCE`, expected `graceful` or `force`");
  got = read_text(R"({"type":"process","extra":1,"mode":"FORCE"})");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "unknown field `extra`, expected one of `snapshot_id`, `process_keys`, `mode`");
}

// Json::parse keeps one member per name, so a value built that way reads like a strict-parser
// value without repeats.
TEST(OperationRequest, AValueFromTheOrdinaryParserReadsTheSameWay) {
  // Minus the repeats it merged.
  auto plain = read_prepare_operation_request(
      Json::parse(R"({"type":"cache","snapshot_id":"s","item_keys":["k"]})"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, PrepareOperationRequest(CacheRequest{"s", {"k"}}));
}

// The expected names are the ones listed on the declarations in the header.
TEST(OperationRequest, WireNamesFollowTheDeclarationOrder) {
  EXPECT_EQ(termination_mode_name(TerminationMode::Force), "force");
  EXPECT_EQ(docker_action_name(DockerAction::RemoveContainer), "remove_container");
  EXPECT_EQ(docker_action_name(DockerAction::Prune), "prune");
}

}  // namespace
}  // namespace tidora
