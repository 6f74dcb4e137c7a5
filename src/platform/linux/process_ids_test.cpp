/*
 * Tests owner records against real processes. The test's own record must still run, and copies
 * changed in one field each must not. A forked child is followed from running, through zombie, to
 * reaped.
 */
#include "platform/process_ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/proc_parse.h"
#include "support/reaped_child.h"

namespace tidora {
namespace {

TEST(OperationOwner, OnlyTheSameLiveProcessStillRuns) {
  const auto self = this_process_as_owner();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_FALSE(self->boot_id.empty());
  EXPECT_TRUE(owner_still_runs(*self));

  struct Case {
    const char* name;
    void (*change)(OperationOwner&);
  };
  // Each change breaks exactly one check of owner_still_runs: the start ticks, the boot id, or the
  // pid range.
  const Case others[] = {
      {"a later start on the same pid", [](OperationOwner& o) { o.start_ticks += 1; }},
      {"another boot", [](OperationOwner& o) { o.boot_id += "-other"; }},
      {"no pid", [](OperationOwner& o) { o.pid = 0; }},
      {"a pid out of range", [](OperationOwner& o) { o.pid = std::int64_t{1} << 40; }},
  };
  for (const Case& c : others) {
    OperationOwner owner = *self;
    c.change(owner);
    EXPECT_FALSE(owner_still_runs(owner)) << c.name;
  }
}

TEST(OperationOwner, AChildRunsUntilItEndsEvenBeforeItIsReaped) {
  const auto self = this_process_as_owner();
  ASSERT_TRUE(self);
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(gate[1]);
    char byte;
    (void)!::read(gate[0], &byte, 1);  // ends when the parent closes its end
    ::_exit(0);
  }
  ::close(gate[0]);
  // The child's start ticks are read while it is certain to be running.
  const auto stat = read_small_file("/proc/" + std::to_string(child) + "/stat");
  ASSERT_TRUE(stat);
  const auto parsed = parse_proc_stat(*stat);
  ASSERT_TRUE(parsed);
  const OperationOwner owner{child, self->boot_id, parsed->start_ticks};
  EXPECT_TRUE(owner_still_runs(owner));

  ::close(gate[1]);
  // The child is waited on until it is a zombie but not yet reaped, so /proc still shows it with
  // state 'Z'.
  ASSERT_TRUE(testing::wait_until([&] { return testing::process_state_of(child) == 'Z'; }));
  EXPECT_FALSE(owner_still_runs(owner)) << "a zombie counts as running";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // After waitpid its /proc entry is gone, so the record no longer matches.
  EXPECT_FALSE(owner_still_runs(owner));
}

}  // namespace
}  // namespace tidora
