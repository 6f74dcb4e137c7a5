/*
 * Tests the pure /proc parsers of proc_parse.h on literal text, so odd and damaged inputs need no
 * live process. Stat lines are built around awkward names; statm, cmdline, status and /proc/stat
 * text is written out by hand. Each test feeds strings straight to one parser and checks the
 * optional, vector or key it returns.
 */
#include "platform/linux/proc_parse.h"

#include <gtest/gtest.h>

namespace tidora {
namespace {

// A stat line with the given name; fields after it as a sleeping process of 1.2 s CPU would
// have them (utime 70, stime 50, start 123456 ticks).
std::string stat_line(const std::string& comm) {
  // Counted from the name, the fields give state S and ppid 1; utime 70 and stime 50 sit at fields
  // 14 and 15, so cpu_ticks must be 120; start 123456 is field 22.
  return "4242 (" + comm + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 70 50 0 0 20 0 1 0 123456 10000 300 "
         "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcStat, NameRunsToTheLastParenthesis) {
  // ") S 9 9" is the hard case: a parser stopping at the first ")" would get an empty name and
  // read ppid 9 instead of 1. "a) b" and "(x)" also hold parentheses, and "" is an empty name
  // between "(" and ")".
  for (const std::string comm : {"bash", "a) b", "(x)", "two words", ") S 9 9", ""}) {
    const auto stat = parse_proc_stat(stat_line(comm));
    ASSERT_TRUE(stat) << comm;
    EXPECT_EQ(stat->comm, comm);
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->ppid, 1u);
    EXPECT_EQ(stat->cpu_ticks, 120u);
    EXPECT_EQ(stat->start_ticks, 123456u);
  }
}

TEST(Statm, ResidentPagesAreTheSecondNumber) {
  EXPECT_EQ(parse_statm_resident_pages("2132 449 388 5 0 106 0\n"), 449u);
  EXPECT_EQ(parse_statm_resident_pages("0 0 0 0 0 0 0\n"), 0u);
  // "2132" has no second number, "x" is no number, and "-4" is negative, which an unsigned page
  // count rejects.
  for (const char* damaged : {"", "2132", "2132 x 1", "2132 -4 1"}) EXPECT_EQ(parse_statm_resident_pages(damaged), std::nullopt) << damaged;
}

TEST(Cmdline, SplitsAtNulsWithOrWithoutTheLastOne) {
  using V = std::vector<std::string>;
  // The length is given because the literal holds NULs: 5 + 13 + 1 + 2 = 21 bytes. Two NULs in a
  // row keep an empty argument, while the trailing NUL adds none.
  EXPECT_EQ(split_cmdline(std::string_view("node\0/usr/bin/npm\0\0x\0", 21)), (V{"node", "/usr/bin/npm", "", "x"}));
  // Without a trailing NUL, the last argument still runs to the end of the text.
  EXPECT_EQ(split_cmdline(std::string_view("postgres: writer", 16)), V{"postgres: writer"});
  EXPECT_TRUE(split_cmdline("").empty());
}

TEST(ProcStat, RejectsDamagedLines) {
  // The cases are: no text at all; a name without parentheses; a line cut short three numbers
  // after the name; and a ppid that is not a number.
  for (const std::string text : {"", "4242 bash S 1", "4242 (bash) S 1 2 3", "4242 (bash) S x 4242 4242 0 -1 0 0 0 0 0 "
                                                                              "70 50 0 0 20 0 1 0 1 1 1"}) {
    EXPECT_FALSE(parse_proc_stat(text)) << text;
  }
}

TEST(ProcessState, KernelLettersMapToStatusKeys) {
  // Both 'X' and 'x' map to the dead key, and '?', ProcStat's default state, maps to unknown.
  const std::pair<char, std::string_view> cases[] = {
      {'R', "process.status.run"},    {'S', "process.status.sleep"},   {'D', "process.status.diskSleep"},
      {'Z', "process.status.zombie"}, {'T', "process.status.stop"},    {'t', "process.status.tracing"},
      {'X', "process.status.dead"},   {'x', "process.status.dead"},    {'K', "process.status.wakekill"},
      {'W', "process.status.waking"}, {'P', "process.status.parked"},  {'I', "process.status.idle"},
      {'?', "process.status.unknown"},
  };
  for (const auto& [letter, key] : cases) EXPECT_EQ(process_status_key(process_state_from_letter(letter)), key) << letter;
  // LockBlocked has no letter among these, so its key is checked on the state directly.
  EXPECT_EQ(process_status_key(ProcessState::LockBlocked), "process.status.lockBlocked");
}

TEST(CompleteComm, OnlyATruncatedPrefixIsCompleted) {
  struct Case {
    std::string comm;
    std::optional<std::string> exe;
    std::string name;
  };
  // The last two cases share one comm. The first file name starts "xyz", not with the comm, so the
  // comm stays. The second path has no "/", so its whole text is the file name, and it is
  // completed.
  const Case cases[] = {
      {"Google Chrome H", "/opt/Google Chrome Helper", "Google Chrome Helper"},
      {"Google Chrome H", std::nullopt, "Google Chrome H"},
      // Shorter than 15 bytes: the kernel kept the whole name, even when the file is called otherwise.
      {"node", "/usr/bin/nodejs", "node"},
      {"python3", "/usr/bin/python3.11", "python3"},
      {"abcdefghijklmno", "/bin/xyzdefghijklmnopq", "abcdefghijklmno"},
      {"abcdefghijklmno", "abcdefghijklmnopq", "abcdefghijklmnopq"},
  };
  for (const auto& c : cases) EXPECT_EQ(complete_comm(c.comm, c.exe), c.name) << c.comm;
}

TEST(ProcFiles, UidResidentSizeAndBootTime) {
  EXPECT_EQ(parse_status_real_uid("Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t5\n"), 1000u);
  EXPECT_EQ(parse_status_real_uid("Name:\tx\n"), std::nullopt);
  // 2068 kB is 2068 × 1024 = 2117632 bytes.
  EXPECT_EQ(parse_status_resident_bytes("Name:\tx\nVmRSS:\t    2068 kB\nRssAnon:\t 1 kB\n"), 2068u * 1024);
  // A kernel thread's or a zombie's status has no such line; a damaged one is no size.
  EXPECT_EQ(parse_status_resident_bytes("Name:\tkworker/0:1\nUid:\t0\t0\t0\t0\n"), std::nullopt);
  // A unit other than kB gives no size rather than a wrong one.
  EXPECT_EQ(parse_status_resident_bytes("VmRSS:\t12 MB\n"), std::nullopt);
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1765000000\nprocesses 9\n"), 1765000000u);
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\n"), std::nullopt);
}

}  // namespace
}  // namespace tidora
