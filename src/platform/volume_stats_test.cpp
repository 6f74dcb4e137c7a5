/*
 * Checks that a fresh temporary folder's volume reads with plausible figures, and that a missing
 * path reads as none.
 */
#include "platform/volume_stats.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tidora {
namespace {

using tidora::testing::TempDir;

TEST(VolumeStatsReader, ReadsAnExistingVolumeOnly) {
  TempDir dir;
  auto stats = read_volume_stats(dir.str());
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->total_bytes, 0u);
  EXPECT_LE(stats->available_bytes, stats->total_bytes);
  EXPECT_FALSE(read_volume_stats((dir / "missing").string()));
}

}  // namespace
}  // namespace tidora
