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
  EXPECT_FALSE(has_render_node(dri / "missing"));
  EXPECT_FALSE(has_render_node(dri.path()));
  write_file(dri / "card0", "");
  EXPECT_FALSE(has_render_node(dri.path())) << "a display card alone renders nothing";
  write_file(dri / "renderD128", "");
  EXPECT_TRUE(has_render_node(dri.path()));
}

TEST(Renderer, PaintsOnTheCpuOnlyWithoutARenderNode) {
  EXPECT_EQ(renderer_policy(false), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_EQ(renderer_policy(true), std::nullopt) << "with a GPU the engine decides";
}

TEST(Renderer, LeavesOutTheOptimisingTierUnlessTheUserChoseOtherwise) {
  {
    ScopedEnv unset("JSC_useDFGJIT", std::nullopt);
    set_engine_options();
    ASSERT_NE(g_getenv("JSC_useDFGJIT"), nullptr);
    EXPECT_STREQ(g_getenv("JSC_useDFGJIT"), "0");
  }
  ScopedEnv chosen("JSC_useDFGJIT", "1");
  set_engine_options();
  EXPECT_STREQ(g_getenv("JSC_useDFGJIT"), "1");
}

}  // namespace
}  // namespace tidora
