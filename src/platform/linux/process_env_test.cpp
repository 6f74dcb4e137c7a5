#include "platform/process_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/reaped_child.h"
#include "support/spawned_child.h"
#include "support/test_env.h"

namespace tidora {
namespace {

TEST(ProcessEnvironment, FindsTheExactNameInTheBlock) {
  using namespace std::string_literals;
  const std::string block = "PATH=/bin\0GIO_LAUNCHED_DESKTOP_FILE_PID=7\0GIO_LAUNCHED_DESKTOP_FILE=/a b.desktop\0EMPTY=\0"s;
  EXPECT_EQ(environment_value(block, "GIO_LAUNCHED_DESKTOP_FILE"), "/a b.desktop");
  EXPECT_EQ(environment_value(block, "GIO_LAUNCHED_DESKTOP_FILE_PID"), "7");
  EXPECT_EQ(environment_value(block, "EMPTY"), std::nullopt);  // set to nothing names nothing
  EXPECT_EQ(environment_value(block, "PAT"), std::nullopt);
  EXPECT_EQ(environment_value("", "PATH"), std::nullopt);
  EXPECT_EQ(environment_value("NOEQUALS\0PATH=x"s, "NOEQUALS"), std::nullopt);
}

TEST(ProcessEnvironment, ReadsAChildsStartingEnvironment) {
  const testing::ScopedEnv mark("TIDORA_TEST_LAUNCHED", "/tmp/x.desktop");
  std::optional<testing::SpawnedChild> child(std::in_place, std::vector<std::string>{"/bin/sleep", "30"});
  // The spawn may return before the child has replaced itself with the program, and a program
  // shows as the process's own a moment before its environment is in place.
  ASSERT_TRUE(testing::wait_for_program(child->pid(), "/bin/sleep"));
  std::optional<std::string> value;
  for (int tries = 0; tries < 500 && !value; ++tries) {
    value = process_environment_value(static_cast<std::uint32_t>(child->pid()), "TIDORA_TEST_LAUNCHED");
    if (!value) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(value, "/tmp/x.desktop");
  EXPECT_EQ(process_environment_value(static_cast<std::uint32_t>(child->pid()), "TIDORA_TEST_UNSET"), std::nullopt);
  child->kill_and_reap();
  EXPECT_EQ(process_environment_value(static_cast<std::uint32_t>(child->pid()), "TIDORA_TEST_LAUNCHED"), std::nullopt);
}

}  // namespace
}  // namespace tidora
