/*
 * Tests the renderer choices: render-node detection in a temporary directory, the acceleration
 * policy in both cases, and that set_engine_options fills each unset variable but keeps any value
 * already set.
 */
#include "desktop/shell/renderer.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tidora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(Renderer, FindsARenderNodeOnlyWhereOneIs) {
  TempDir dri;
  // A directory that does not exist counts as no render node, the same as an empty one.
  EXPECT_FALSE(has_render_node(dri / "missing"));
  EXPECT_FALSE(has_render_node(dri.path()));
  write_file(dri / "card0", "");
  EXPECT_FALSE(has_render_node(dri.path())) << "a display card alone renders nothing";
  // Only an entry whose name starts with renderD counts.
  write_file(dri / "renderD128", "");
  EXPECT_TRUE(has_render_node(dri.path()));
}

TEST(Renderer, PaintsOnTheCpuOnlyWithoutARenderNode) {
  EXPECT_EQ(renderer_policy(false), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_EQ(renderer_policy(true), std::nullopt) << "with a GPU the engine decides";
}

TEST(Renderer, SetsEachEngineOptionUnlessTheUserChoseOtherwise) {
  const auto options = engine_options();
  ASSERT_FALSE(options.empty());
  EXPECT_STREQ(options[0].name, "JSC_useDFGJIT");
  EXPECT_STREQ(options[0].value, "0");
  for (const EngineOption& option : options) {
    {
      ScopedEnv unset(option.name, std::nullopt);
      set_engine_options();
      ASSERT_NE(g_getenv(option.name), nullptr) << option.name;
      EXPECT_STREQ(g_getenv(option.name), option.value);
    }
    // A preset value, here 7, must survive the call unchanged.
    ScopedEnv chosen(option.name, "7");
    set_engine_options();
    EXPECT_STREQ(g_getenv(option.name), "7") << option.name;
  }
}

}  // namespace
}  // namespace tidora
