/*
 * Checks the protection rules applied before processes are terminated: protected names with ASCII
 * case folding, multi-process component names, and the age and parent-of-others classes with their
 * precedence. It also covers whitelist marking and the lookup that turns process-table rows into
 * targets. The lookup tests read from a FakeProcessTable, so filtering, ordering and whitelist
 * handling can be asserted exactly. The whitelist tests contrast the lenient display helpers with
 * the termination predicate, which counts a failed lookup as whitelisted.
 */
#include "engine/process_protection.h"

#include <gtest/gtest.h>

#include "support/fake_process_table.h"

namespace tidora {
namespace {

using testing::FakeProcessTable;

// The fixed clock value every age is measured against.
constexpr std::uint64_t kNow = 1'800'000'000;

// A row whose exe is /usr/bin/<name> and which started an hour before kNow, well past the
// 600-second young limit tested below.
ProcessInfo proc(std::uint32_t pid, std::string name, std::optional<std::uint32_t> parent = std::nullopt,
                 std::uint64_t start = kNow - 3600) {
  ProcessInfo p;
  p.pid = pid;
  p.name = std::move(name);
  p.parent_pid = parent;
  p.exe = "/usr/bin/" + p.name;
  p.start_time = start;
  return p;
}

TEST(ProtectedNames, AsciiCaseFoldingOnly) {
  for (const char* name : {"KERNEL_TASK", "finder", "TIDORA", "Tidora", "itERM2", "mDNSResponder"}) {
    EXPECT_TRUE(is_protected_process_name(name)) << name;
  }
  // Length must match, and only A-Z fold: "ＦINDER" uses a full-width letter.
  for (const char* name : {"Finder ", "launchd2", "", "ＦINDER", "Dock\xC3\xA9"}) {
    EXPECT_FALSE(is_protected_process_name(name)) << name;
  }
}

TEST(MultiProcessComponents, SubstringAndCaseSensitive) {
  for (const char* name : {"Archive Utility", "QQMusic", "com.docker.backend", "Google Chrome Helper (GPU)",
                           "飞书 Helper", "my docker thing"}) {
    EXPECT_TRUE(is_multi_process_component(name)) << name;
  }
  // Only the casing used in the listed fragments counts: "my docker thing" matches while "Docker"
  // does not.
  for (const char* name : {"Docker", "arc", "qq", "Finder"}) EXPECT_FALSE(is_multi_process_component(name)) << name;
}

TEST(ProtectionClassTest, PrecedenceAndAge) {
  // Pid 10 counts as the parent of other processes.
  const std::unordered_set<std::uint32_t> parents = {10};
  struct Case {
    std::uint32_t pid;
    const char* name;
    std::uint64_t start;
    ProtectionClass expected;
  };
  // Age 599 seconds is still young while 600 is not; pid 10 is classed as a parent even though its
  // name and age would also qualify.
  const Case cases[] = {
      {10, "Arc Helper", kNow - 5, ProtectionClass::ParentOfOthers},  // parent wins over both others
      {11, "Arc Helper", kNow - 5, ProtectionClass::MultiProcessComponent},
      {12, "worker", kNow - 599, ProtectionClass::YoungProcess},
      {12, "worker", kNow - 600, ProtectionClass::None},
      {12, "worker", kNow + 100, ProtectionClass::YoungProcess},  // a future start is age 0
  };
  for (const auto& c : cases) EXPECT_EQ(protection_class(c.start, c.pid, c.name, parents, kNow), c.expected) << c.pid;
  // Age saturates at zero when the start lies after now, and a start 1260 seconds back gives 1260.
  EXPECT_EQ(process_age_secs(kNow + 100, kNow), 0u);
  EXPECT_EQ(process_age_secs(kNow - 1260, kNow), 1260u);
  EXPECT_EQ(process_age_secs(5, 0), 0u);
}

TEST(ProtectionInfoTest, WhitelistedReasonWinsOverClass) {
  const std::unordered_set<std::uint32_t> parents = {10};
  struct Case {
    std::uint32_t pid;
    bool whitelisted;
    std::optional<std::string> reason;
    bool is_protected;
  };
  const Case cases[] = {
      {10, true, "process.protect.whitelisted", true},
      {10, false, "process.protect.parentOfOthers", true},
      {12, true, "process.protect.whitelisted", true},
      {12, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Started an hour ago with an unlisted name, so only pid 10's parent class or the whitelist
    // flag can protect it.
    const auto info = protection_info(kNow - 3600, c.pid, "worker", parents, c.whitelisted, kNow);
    EXPECT_EQ(info.reason ? std::optional(info.reason->key) : std::nullopt, c.reason) << c.pid;
    if (info.reason) {
      EXPECT_TRUE(info.reason->params.empty());
    }
    EXPECT_EQ(info.is_protected, c.is_protected);
    EXPECT_EQ(info.whitelisted, c.whitelisted);
  }
  // At age zero a component name wins over the young class.
  EXPECT_EQ(protection_info(kNow, 11, "Safari", parents, false, kNow).reason->key,
            "process.protect.multiProcessComponent");
  EXPECT_EQ(protection_info(kNow, 12, "x", parents, false, kNow).reason->key, "process.protect.youngProcess");
}

TEST(MarkWhitelisted, KeepsAnExistingReason) {
  bool is_protected = false, whitelisted = false;
  std::optional<std::string> reason;
  // A false flag leaves all three values as they were.
  mark_whitelisted(is_protected, reason, whitelisted, false);
  EXPECT_FALSE(is_protected || whitelisted || reason);
  mark_whitelisted(is_protected, reason, whitelisted, true);
  EXPECT_TRUE(is_protected && whitelisted);
  EXPECT_EQ(reason, "process.protect.whitelisted");
  // An existing reason is kept when the target is whitelisted again.
  reason = "process.protect.parentOfOthers";
  mark_whitelisted(is_protected, reason, whitelisted, true);
  EXPECT_EQ(reason, "process.protect.parentOfOthers");
}

// A whitelist holding "node", or one whose every lookup fails.
WhitelistLookup whitelist_of_node() {
  return [](std::string_view name) -> Result<bool> { return name == "node"; };
}
WhitelistLookup failing_whitelist() {
  return [](std::string_view) -> Result<bool> { return std::unexpected(user_error_new(codes::kInternal, "database is locked")); };
}

TEST(Whitelist, ExactMatchAndFailureRules) {
  // Whitelist matching is exact and case-sensitive; protected names count for
  // is_protected_or_whitelisted even when the store does not list them.
  EXPECT_TRUE(is_whitelisted_process(whitelist_of_node(), "node"));
  EXPECT_FALSE(is_whitelisted_process(whitelist_of_node(), "Node"));
  EXPECT_TRUE(is_protected_or_whitelisted(whitelist_of_node(), "finder"));
  EXPECT_FALSE(is_protected_or_whitelisted({}, "node"));
  // Lists keep showing rows when the database cannot answer...
  EXPECT_FALSE(is_whitelisted_process(failing_whitelist(), "node"));
  EXPECT_FALSE(is_protected_or_whitelisted(failing_whitelist(), "vim"));

  // ...but a termination decision treats an unanswered lookup as whitelisted.
  const auto decide = new_whitelist_predicate(failing_whitelist());
  EXPECT_TRUE(decide("vim"));
  const auto normal = new_whitelist_predicate(whitelist_of_node());
  EXPECT_TRUE(normal("node"));
  EXPECT_FALSE(normal("Node"));
  // Protected names pass the predicate as well, with the same case folding.
  EXPECT_TRUE(normal("KERNEL_TASK"));
  // No store at all: only protected names count.
  const auto no_store = new_whitelist_predicate({});
  EXPECT_FALSE(no_store("node"));
  EXPECT_TRUE(no_store("Terminal"));
}

TEST(ProcessLookupTest, MissingPidsAreLeftOutInRequestedOrder) {
  auto make_table = [] {
    // 7 has ended; 9 is the parent of 20; 5 is whitelisted by name.
    return std::make_unique<FakeProcessTable>(std::vector<ProcessInfo>{
        proc(9, "builder", 1), proc(5, "node", 1), proc(20, "cc", 9), proc(30, "x\xFFy", 1, 1)});
  };
  // The lookup resolves whitelisting through the predicate, so node at pid 5 comes back both
  // whitelisted and protected.
  SystemProcessLookup lookup(new_whitelist_predicate(whitelist_of_node()), make_table);
  // Pid 7 has no row and -1 is not a valid pid; both are dropped, leaving 5, 9 and 30 in request
  // order.
  const std::int32_t pids[] = {5, 7, 9, 30, -1};
  const auto targets = lookup.snapshot(pids);
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 3u);
  EXPECT_EQ((*targets)[0].pid, 5);
  EXPECT_EQ((*targets)[0].name, "node");
  EXPECT_EQ((*targets)[0].exe_path, "/usr/bin/node");
  EXPECT_TRUE((*targets)[0].whitelisted && (*targets)[0].is_protected);
  EXPECT_EQ((*targets)[1].pid, 9);
  // Pid 9 is protected as the parent of 20, although 20 itself was not requested.
  EXPECT_TRUE((*targets)[1].is_protected);
  EXPECT_FALSE((*targets)[1].whitelisted);
  // A name byte that is not valid UTF-8 comes back as the replacement character.
  EXPECT_EQ((*targets)[2].name, "x\uFFFDy");
  EXPECT_EQ((*targets)[2].start_time, 1u);
  // Started at 1, so far from young, and its name is unlisted, so it is not protected.
  EXPECT_FALSE((*targets)[2].is_protected);

  // No pids give no rows.
  EXPECT_TRUE(lookup.snapshot({})->empty());
}

TEST(ProcessLookupTest, FailingWhitelistMarksEveryTargetWhitelisted) {
  auto make_table = [] { return std::make_unique<FakeProcessTable>(std::vector<ProcessInfo>{proc(5, "vim", 1)}); };
  SystemProcessLookup lookup(new_whitelist_predicate(failing_whitelist()), make_table);
  const std::int32_t pids[] = {5};
  const auto targets = lookup.snapshot(pids);
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 1u);
  // The plan recorded whitelisted = false, so the re-check refuses instead of signalling.
  EXPECT_TRUE((*targets)[0].whitelisted);
  EXPECT_TRUE((*targets)[0].is_protected);
}

}  // namespace
}  // namespace tidora
