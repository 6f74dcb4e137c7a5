/*
 * Tests read_process_names against live children. A copy of sleep under a name longer than 15
 * bytes is read with and without exe and args, and through a name filter. As root, a child running
 * under another user id checks the owner filter.
 */
#include "platform/process_names.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/reaped_child.h"
#include "support/spawned_child.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;

const NamedProcess* find(const std::vector<NamedProcess>& all, pid_t pid) {
  const auto it = std::find_if(all.begin(), all.end(), [&](const NamedProcess& p) { return p.pid == static_cast<std::uint32_t>(pid); });
  return it == all.end() ? nullptr : &*it;
}

TEST(ProcessNames, ReadsCompletedNamesAndOnlyWhatIsAskedFor) {
  testing::TempDir dir;
  // Longer than the kernel keeps: the name is completed from the executable.
  const fs::path program = dir / "a-rather-long-program-name";
  fs::copy_file("/bin/sleep", program);
  testing::SpawnedChild child({program.string(), "30", "5"});
  // Waits until the child runs the copy; until then its comm and exe are still those of the
  // spawning process.
  ASSERT_TRUE(testing::wait_for_program(child.pid(), program));
  const auto owner = static_cast<std::uint32_t>(::geteuid());

  // Neither exe nor args is asked, yet the name is still completed: the exe is read for the name
  // but not returned.
  const auto bare = read_process_names({.owners = {owner}});
  const NamedProcess* p = find(bare, child.pid());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "a-rather-long-program-name");
  EXPECT_TRUE(p->args.empty());
  EXPECT_FALSE(p->exe);

  const auto full = read_process_names({.owners = {owner}, .exe = true, .args = true});
  p = find(full, child.pid());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->args, (std::vector<std::string>{program.string(), "30", "5"}));
  // Compared with the canonical path because the exe link names the resolved file, not the path
  // the program was started by.
  EXPECT_EQ(p->exe, fs::canonical(program).string());
  // The test process is listed too, since it runs under the same user id.
  EXPECT_NE(find(full, ::getpid()), nullptr);

  const auto filtered = read_process_names(
      {.owners = {owner}, .args = true, .name_filter = [](std::string_view name) { return name.starts_with("a-rather"); }});
  ASSERT_NE(find(filtered, child.pid()), nullptr);
  EXPECT_EQ(find(filtered, child.pid())->args.size(), 3u);
  // Every entry returned must have passed the filter, not just the child.
  for (const auto& other : filtered) EXPECT_TRUE(other.name.starts_with("a-rather")) << other.name;
}

TEST(ProcessNames, OtherUsersProcessesAreLeftOutOnlyWhenOwnersAreGivenWithoutThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  testing::TempDir dir;
  // others_exec lets user 65534 reach the program inside the temporary folder.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  const fs::path program = dir / "other-user";
  fs::copy_file("/bin/sleep", program);
  // setpriv switches to user and group 65534 with no extra groups and then runs the copy, so the
  // child's /proc folder belongs to 65534.
  testing::SpawnedChild other({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                               program.string(), "30"});
  ASSERT_TRUE(testing::wait_for_program(other.pid(), program));
  // Lists without 65534 leave the child out, whatever other ids they hold or in what order.
  EXPECT_EQ(find(read_process_names({.owners = {0}}), other.pid()), nullptr);
  EXPECT_EQ(find(read_process_names({.owners = {1000}}), other.pid()), nullptr);
  EXPECT_EQ(find(read_process_names({.owners = {0, 1000, 65533}}), other.pid()), nullptr);
  const auto theirs = read_process_names({.owners = {65534}});
  ASSERT_NE(find(theirs, other.pid()), nullptr);
  EXPECT_EQ(find(theirs, other.pid())->name, "other-user");
  // Any user of the list counts, wherever it stands; root's processes always do.
  const auto with_others = read_process_names({.owners = {1000, 65534}});
  EXPECT_NE(find(with_others, other.pid()), nullptr);
  // This test only runs as root, and root's processes always pass the owner check, so the test
  // process is kept.
  EXPECT_NE(find(with_others, ::getpid()), nullptr);
  // An empty owners list applies no owner filter at all.
  EXPECT_NE(find(read_process_names({}), other.pid()), nullptr);
}

}  // namespace
}  // namespace tidora
