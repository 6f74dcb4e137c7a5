/*
 * A table test of the home fallbacks. Each case sets HOME through ScopedEnv and the password
 * answer through LookupOverride for one loop turn, then checks all three public functions against
 * the expected values.
 */
#include "core/home.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tidora {
namespace {

using tidora::testing::ScopedEnv;

struct LookupOverride {
  explicit LookupOverride(std::optional<std::string> home) {
    // The value is captured by copy, so every uid gets the same answer.
    set_password_home_lookup_for_tests([home](unsigned) { return home; });
  }
  // An empty function clears the override, so later tests see the real password database again.
  ~LookupOverride() { set_password_home_lookup_for_tests(nullptr); }
};

TEST(HomeDirs, FallbacksTable) {
  struct Case {
    std::optional<std::string> env_home;
    std::optional<std::string> password_home;
    std::optional<std::string> home;
    std::string home_or_root;
    std::optional<std::string> data;
  };
  // The rows show that an empty or unset HOME falls through to the password home. When both are
  // missing or empty, the result is no home, "/" as the fallback, and no data folder.
  const Case cases[] = {
      {"/h/alice", "/pw/alice", "/h/alice", "/h/alice", "/h/alice/Library/Application Support"},
      {"", "/pw/alice", "/pw/alice", "/pw/alice", "/pw/alice/Library/Application Support"},
      {std::nullopt, "/pw/bob", "/pw/bob", "/pw/bob", "/pw/bob/Library/Application Support"},
      {"", std::nullopt, std::nullopt, "/", std::nullopt},
      {"", "", std::nullopt, "/", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env("HOME", c.env_home);
    LookupOverride lookup(c.password_home);
    EXPECT_EQ(user_home_dir(), c.home);
    EXPECT_EQ(home_dir_or_root(), c.home_or_root);
    EXPECT_EQ(user_data_dir(), c.data);
  }
}

}  // namespace
}  // namespace tidora
