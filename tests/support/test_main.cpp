// The entry of the unit test programs: GoogleTest's own, except that a run in which every test
// that ran was skipped (a check that needs root, run by an ordinary user, or the other way round)
// ends with the status that ctest lists as skipped, never as passed.
#include <gtest/gtest.h>

namespace {
constexpr int kSkippedStatus = 77;  // SKIP_RETURN_CODE of the unit tests in CMakeLists.txt
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (status == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count()) {
    return kSkippedStatus;
  }
  return status;
}
