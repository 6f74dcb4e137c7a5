// Checks that must see a process as it started: which libraries it mapped, say, before another
// test of the same binary loaded them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/test_env.h"

namespace tidora::testing {

// Whether a file whose path contains `name` is mapped into this process.
inline bool is_mapped(std::string_view name) {
  return read_file("/proc/self/maps").find(name) != std::string::npos;
}

// Runs `check` in a fresh run of this test binary and expects it to find nothing wrong: `check`
// returns what it found wrong, empty when all is well, and the failure shows it.
inline void expect_nothing_wrong_in_fresh_process(std::string (*check)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problem = check();
        std::fputs(problem.c_str(), stderr);
        std::_Exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace tidora::testing
