#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "platform/linux/process_table.h"
#include "platform/process_signals.h"
#include "support/reaped_child.h"
#include "support/spawned_child.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using namespace std::chrono_literals;
using testing::ReapedChild;
using testing::SpawnedChild;
using testing::TempDir;

ProcessIdentity identity_of(pid_t pid) {
  const auto info = read_process_identity(static_cast<std::uint32_t>(pid));
  if (!info) throw std::runtime_error("no such process");
  return ProcessIdentity::of(*info);
}

TEST(ProcessSignaller, ReachesOnlyTheProcessWithTheExpectedIdentity) {
  TempDir dir;
  const auto exe = testing::make_sleeper(dir.path(), testing::unique_process_name("sig"));
  ReapedChild child({exe.string(), "30"});
  ASSERT_TRUE(testing::wait_for_program(child.pid(), exe));
  const ProcessIdentity identity = identity_of(child.pid());
  auto signaller = new_system_process_signaller();

  // Any field that differs means another process holds the pid now: no handle, no signal.
  const std::vector<std::function<void(ProcessIdentity&)>> changes = {
      [](ProcessIdentity& id) { id.start_time -= 1; },
      // Started within the same second, but not at the same tick: another process.
      [](ProcessIdentity& id) { id.start_ticks += 1; },
      [](ProcessIdentity& id) { id.name += "x"; },
      [](ProcessIdentity& id) { id.exe = "/elsewhere"; },
  };
  for (const auto& change : changes) {
    ProcessIdentity wrong = identity;
    change(wrong);
    auto handle = signaller->open(child.pid(), wrong);
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(*handle, nullptr);
  }

  // A process whose program may have changed since it was read is told apart by its start alone.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ProcessIdentity loose = identity;
    loose.program_may_change = true;
    changes[i](loose);
    auto found = signaller->open(child.pid(), loose);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found != nullptr, i >= 2) << i;
  }

  auto handle = signaller->open(child.pid(), identity);
  ASSERT_TRUE(handle.has_value());
  ASSERT_NE(*handle, nullptr);
  EXPECT_TRUE((*handle)->alive());
  for (const auto& change : changes) {
    ProcessIdentity changed = identity;
    change(changed);
    EXPECT_EQ((*handle)->signal_if(changed, SIGKILL), SignalResult::not_that_process());
  }
  EXPECT_FALSE(child.wait_reaped(100ms));

  EXPECT_EQ((*handle)->signal_if(identity, SIGKILL), SignalResult::sent());
  EXPECT_TRUE(child.wait_reaped(10s));
  EXPECT_FALSE((*handle)->alive());
  EXPECT_EQ((*handle)->signal_if(identity, SIGKILL), SignalResult::not_that_process());
}

TEST(ProcessSignaller, AnUnreapedZombieHasEnded) {
  SpawnedChild child({"/bin/sleep", "30"});
  ASSERT_TRUE(testing::wait_for_program(child.pid(), "/bin/sleep"));
  const ProcessIdentity identity = identity_of(child.pid());
  auto handle = new_system_process_signaller()->open(child.pid(), identity);
  ASSERT_TRUE(handle.has_value() && *handle != nullptr);
  EXPECT_TRUE((*handle)->alive());
  ::kill(child.pid(), SIGKILL);
  ASSERT_TRUE(child.wait_for_zombie());
  // Signal 0 still reaches it, but nothing can end it any more: it counts as gone.
  EXPECT_FALSE((*handle)->alive());
  // Ended, not replaced: a zombie reads as a process that is gone, not as another program.
  EXPECT_EQ((*handle)->signal_if(identity, SIGTERM), SignalResult::failed(ESRCH));
  child.kill_and_reap();
  EXPECT_FALSE((*handle)->alive());
}

TEST(ProcessSignaller, RefusesPidsThatAddressGroupsOrInit) {
  auto signaller = new_system_process_signaller();
  for (const std::int32_t pid : {0, 1, -1, -12345}) {
    auto handle = signaller->open(pid, ProcessIdentity{});
    ASSERT_FALSE(handle.has_value()) << pid;
    EXPECT_EQ(handle.error(), EINVAL) << pid;
  }
}

}  // namespace
}  // namespace tidora
