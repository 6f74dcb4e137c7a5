/*
 * Checks the argument parser, the help and version text, format_size and format_system_status. The
 * parse cases show that the first argument picks the command. Each later argument is checked
 * against what that command accepts, and the first one it does not accept is rejected with a
 * message naming it.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <vector>

namespace tidora {
namespace {

// For cache runs the boolean is true when the run cleans and false for scan-only. For process runs
// it is true for scan-only, and "--list" always gives true. After a leading "--scan", "--npm" or
// "--cache" is accepted but the filter stays all. "--help" ignores what follows, "--scan" may
// repeat, and "--whitelist" keeps every later argument verbatim.
TEST(CliParse, FirstArgumentDecides) {
  struct Case {
    std::vector<std::string> args;
    CliCommand expected;
  };
  const Case cases[] = {
      {{"-h"}, CliHelp{}},
      {{"--help", "x"}, CliHelp{}},
      {{"-V"}, CliVersion{}},
      {{"--scan"}, CliCacheRun{CacheFilter::all(), false}},
      {{"--scan", "--npm"}, CliCacheRun{CacheFilter::all(), false}},
      {{"--cache"}, CliCacheRun{CacheFilter::all(), true}},
      {{"--cache", "--scan"}, CliCacheRun{CacheFilter::all(), false}},
      {{"--scan", "--cache"}, CliCacheRun{CacheFilter::all(), false}},
      {{"--disk"}, CliCacheRun{CacheFilter::all(), true}},
      {{"--disk", "--scan"}, CliCacheRun{CacheFilter::all(), false}},
      {{"--npm"}, CliCacheRun{CacheFilter::node(), true}},
      {{"--npm", "--scan"}, CliCacheRun{CacheFilter::node(), false}},
      {{"--xcode", "--scan"}, CliCacheRun{CacheFilter::xcode(), false}},
      {{"--docker"}, CliCacheRun{CacheFilter::of_category(CacheCategory::Docker), true}},
      {{"--process"}, CliProcessRun{false}},
      {{"--process", "--scan"}, CliProcessRun{true}},
      {{"--list"}, CliProcessRun{true}},
      {{"--list", "--scan"}, CliProcessRun{true}},
      {{"--history"}, CliHistory{}},
      {{"--scan", "--scan"}, CliCacheRun{CacheFilter::all(), false}},
      {{"--docker", "--scan", "--scan"}, CliCacheRun{CacheFilter::of_category(CacheCategory::Docker), false}},
      {{"--whitelist", "list", "--scan"}, CliWhitelist{{"list", "--scan"}}},
      {{"--whitelist"}, CliWhitelist{}},
      {{"--whitelist", "add", "process", "a b"}, CliWhitelist{{"add", "process", "a b"}}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_cli_args(c.args);
    // ASSERT stops at the first case that fails to parse, because dereferencing an empty result
    // would be invalid.
    ASSERT_TRUE(parsed.has_value()) << c.args.front();
    EXPECT_EQ(*parsed, c.expected) << c.args.front() << " (" << c.args.size() << " arguments)";
  }
}

// Rejected here: case changes, "=value", a single dash, an empty argument, a second category flag
// or a repeated one, "--process" after "--scan", and any argument after "--version", "-V" or
// "--history".
TEST(CliParse, AnArgumentTheCommandDoesNotTakeIsAUsageErrorNamingIt) {
  // A typo of "--scan" must never leave a cleaning or terminating command to run.
  struct Case {
    std::vector<std::string> args;
    std::string unknown;
  };
  const Case cases[] = {
      {{"--disk", "--sacn"}, "--sacn"},
      {{"--npm", "--SCAN"}, "--SCAN"},
      {{"--cache", "--scan=1"}, "--scan=1"},
      {{"--process", "-scan"}, "-scan"},
      {{"--xcode", "--scan", "--xcode"}, "--xcode"},
      {{"--npm", "extra"}, "extra"},
      {{"--npm", "", "--scan"}, ""},
      {{"--docker", "--npm"}, "--npm"},
      {{"--list", "--process"}, "--process"},
      {{"--scan", "--foo"}, "--foo"},
      {{"--scan", "--process"}, "--process"},
      {{"--version", "--scan"}, "--scan"},
      {{"-V", "x"}, "x"},
      {{"--history", "extra"}, "extra"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_cli_args(c.args);
    // Every case here has at least two arguments, so args[1] exists.
    ASSERT_FALSE(parsed.has_value()) << c.args.front() << " " << c.args[1];
    EXPECT_EQ(parsed.error(), "未知参数: " + c.unknown);
  }
}

TEST(CliParse, UnknownFirstArgument) {
  // Anything but an exact first argument is rejected, including an empty string and a leading
  // space, even though a valid "--help" follows. Only the first argument is named.
  for (const std::string first : {"--HELP", "-help", "--probe-sandbox", "", "scan", "--scan=1", " --scan"}) {
    const std::vector<std::string> args = {first, "--help"};
    const auto parsed = parse_cli_args(args);
    ASSERT_FALSE(parsed.has_value()) << first;
    EXPECT_EQ(parsed.error(), "未知参数: " + first);
  }
}

TEST(CliHelp, ThirtyOneLinesEachEnded) {
  const std::string_view help = help_text();
  // The split loop below needs the final '\n'. Without it, find returns npos, nl + 1 wraps to 0,
  // and the loop never ends.
  ASSERT_TRUE(help.ends_with('\n'));
  std::vector<std::string_view> lines;
  for (std::string_view rest = help; !rest.empty();) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[0], "Tidora CLI 1.0.1");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[30], "  tidora-cli --help       显示帮助");
  // The three version forms differ on purpose.
  EXPECT_EQ(kBanner.substr(0, kBanner.find('\n')), "Tidora CLI v1.0.1");
  EXPECT_EQ(kBanner.substr(kBanner.find('\n') + 1), std::string(42, '=') + "\n");
  EXPECT_EQ(kVersionLine, "tidora-cli 1.0.1\n");
}

// Bytes below 1024 print as plain bytes. KB and MB print as whole numbers with ties to even, so a
// value just under the next unit shows as 1024 of the smaller one. GB uses two decimals, and the
// uint64 maximum is just under 2^34 GB.
TEST(FormatSize, Boundaries) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1535, "1 KB"},
      {2560, "2 KB"},  // 2.5: the tie goes to the even digit
      {3584, "4 KB"},  // 3.5
      {1048575, "1024 KB"},
      {1048576, "1 MB"},
      {1073741823, "1024 MB"},
      {1073741824, "1.00 GB"},
      {1073741824 + 5368709, "1.00 GB"},  // 1.004999…
      {2684354560, "2.50 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.00 GB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
  }
}

TEST(StatusLine, FixedPointRightAligned) {
  struct Case {
    float cpu;
    float memory;
    float disk;
    const char* line;
  };
  const Case cases[] = {
      {100.0f, 5.25f, 0.0f, "系统状态: CPU 100.0%   内存  5.2%   磁盘  0.0%"},
      // 5.35f is stored just below 5.35; 5.75 is an exact tie that goes up to the even 8.
      {5.35f, 5.75f, 99.96f, "系统状态: CPU  5.3%   内存  5.8%   磁盘 100.0%"},
      {0.05f, 12.25f, 63.0f, "系统状态: CPU  0.1%   内存 12.2%   磁盘 63.0%"},
  };
  for (const Case& c : cases) {
    SystemHealth health;
    health.cpu_percent = c.cpu;
    health.memory_percent = c.memory;
    health.disk_percent = c.disk;
    EXPECT_EQ(format_system_status(health), c.line);
  }
}

}  // namespace
}  // namespace tidora
