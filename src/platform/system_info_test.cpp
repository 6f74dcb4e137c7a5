/*
 * Checks cpu_usage_between against hand-worked tick counts, one case per rule. The cases cover
 * empty input, a first sample, which counters are busy, averaging over cores, idle cores, counters
 * that went backwards and matching by core number.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <vector>

namespace tidora {
namespace {

// Fills one core's counters in the order user, nice, system, idle.
CpuTicks ticks(unsigned core, std::uint64_t user, std::uint64_t nice, std::uint64_t system,
               std::uint64_t idle) {
  return CpuTicks{.core = core, .user = user, .nice = nice, .system = system, .idle = idle};
}

TEST(CpuUsageBetween, MeanOfPerCoreBusyShares) {
  struct Case {
    const char* name;
    std::vector<CpuTicks> previous;
    std::vector<CpuTicks> current;
    float expected;
  };
  // In the backwards case, core 0 fell from 500 to 10 and adds 0, while core 1 ran 10 busy ticks
  // of 10 and adds 1, for a mean of 50. In the last case, core 0 is all idle and core 2 gained 10
  // user ticks and no idle, which gives 50 over the two cores of current.
  const Case cases[] = {
      {"no cores", {}, {}, 0.0f},
      {"first sample covers the time since start", {}, {ticks(0, 30, 0, 10, 60)}, 40.0f},
      {"user, nice and system are busy", {ticks(0, 0, 0, 0, 0)}, {ticks(0, 1, 1, 1, 1)}, 75.0f},
      {"one busy core of two",
       {ticks(0, 100, 0, 0, 100), ticks(1, 100, 0, 0, 100)},
       {ticks(0, 200, 0, 0, 100), ticks(1, 100, 0, 0, 200)},
       50.0f},
      {"a core without ticks counts 0",
       {ticks(0, 5, 0, 5, 5), ticks(1, 5, 0, 5, 5)},
       {ticks(0, 5, 0, 5, 5), ticks(1, 15, 0, 5, 5)},
       50.0f},
      {"counters that went backwards count 0",
       {ticks(0, 500, 0, 0, 500), ticks(1, 0, 0, 0, 0)},
       {ticks(0, 10, 0, 0, 10), ticks(1, 10, 0, 0, 0)},
       50.0f},
      {"cores are matched by number, not position",
       {ticks(0, 0, 0, 0, 0), ticks(1, 0, 0, 0, 0), ticks(2, 50, 0, 0, 0)},
       {ticks(0, 0, 0, 0, 10), ticks(2, 60, 0, 0, 0)},
       50.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(cpu_usage_between(c.previous, c.current), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tidora
