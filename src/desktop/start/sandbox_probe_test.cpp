/*
 * Tests the sandbox self-check against FakeProbeEnv, a scripted machine whose public fields set
 * every answer the probe receives. These fields cover which folders exist and list, the process
 * ids and records, and where bookmark creation, resolution and scoped access fail.
 * build_probe_report reads the fake, probe_output renders the text report and probe_report_to_json
 * the structured form. The tests compare the full text with a golden file and check findings, the
 * verdict line, bookmark failure messages, health readability and the command-line switch. The
 * fake records each folder it is asked to create in `made`, which shows whether the bookmark step
 * got that far.
 */
#include "desktop/start/sandbox_probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/json.h"

namespace tidora {
namespace {

// A path exists only when it is a key of `folders`; its Folder value then decides whether it can
// be listed.
class FakeProbeEnv final : public ProbeEnv {
 public:
  struct Folder {
    std::optional<std::uint64_t> entries;  // none: exists but cannot be listed
  };

  std::optional<std::string> home_env() override { return home; }
  std::optional<std::string> real_home() override { return real; }
  bool metadata_readable(const std::string& path) override { return folders.contains(path); }
  std::optional<std::uint64_t> count_entries(const std::string& path) override {
    auto it = folders.find(path);
    // A missing folder and an unlistable one both give no count here, so metadata_readable is what
    // separates absent from blocked.
    return it == folders.end() ? std::nullopt : it->second.entries;
  }
  std::uint64_t reader_process_count() override { return reader_count; }
  std::optional<std::vector<std::uint32_t>> process_ids() override { return pids; }
  // Output follows the order of `wanted`, so a record whose pid was not asked for never appears.
  std::vector<ProcessProbeRecord> walk_processes(std::span<const std::uint32_t> wanted) override {
    std::vector<ProcessProbeRecord> out;
    for (auto pid : wanted) {
      for (const auto& r : records) {
        if (r.pid == pid) out.push_back(r);
      }
    }
    return out;
  }
  bool can_signal_self() override { return signal_self; }
  std::expected<void, IoError> create_dir_all(const std::string& path) override {
    if (mkdir_error) return std::unexpected(*mkdir_error);
    made.push_back(path);
    // A newly created folder exists and is empty, so listing it gives 0 unless open_scoped later
    // marks it unlistable.
    if (!folders.contains(path)) folders[path] = Folder{0};
    return {};
  }
  std::optional<std::string> create_bookmark(const std::string& path) override {
    if (!bookmarks_allowed) return std::nullopt;
    // The "bm:" prefix is three characters, which resolve_plain and open_scoped strip with
    // substr(3) to get the path back.
    return "bm:" + path;
  }
  std::expected<std::string, BookmarkFailure> resolve_plain(const std::string& bookmark) override {
    if (!plain_resolves) return std::unexpected(BookmarkFailure::Resolve);
    return bookmark.substr(3);
  }
  std::expected<FolderAccessGuard, BookmarkFailure> open_scoped(const std::string& bookmark) override {
    if (scoped_failure) return std::unexpected(*scoped_failure);
    const std::string path = bookmark.substr(3);
    // Marks the granted folder as present but unlistable, so listing it inside the scope fails as
    // if access had not taken effect.
    if (!scoped_listable) folders[path] = Folder{std::nullopt};
    return FolderAccessGuard(path, false);
  }
  SystemHealth read_health() override { return health; }

  std::optional<std::string> home = "/Users/ann";
  std::optional<std::string> real = "/Users/ann";
  std::map<std::string, Folder> folders;
  std::uint64_t reader_count = 0;
  std::optional<std::vector<std::uint32_t>> pids = std::vector<std::uint32_t>{};
  std::vector<ProcessProbeRecord> records;
  bool signal_self = true;
  std::optional<IoError> mkdir_error;
  bool bookmarks_allowed = true;
  bool plain_resolves = true;
  std::optional<BookmarkFailure> scoped_failure;
  bool scoped_listable = true;
  // Both totals are nonzero, so health counts as readable by default;
  // HealthCountsOnlyWithMemoryAndDisk zeroes one at a time.
  SystemHealth health{.memory_total_mb = 16384.0, .disk_total_gb = 494.4};
  std::vector<std::string> made;
};

std::string run(FakeProbeEnv& env) {
  std::string out;
  for (const auto& chunk : probe_output(build_probe_report(env))) out += chunk;
  return out;
}

std::string summary(FakeProbeEnv& env) {
  const std::string out = run(env);
  // Keeps the text from the verdict line on. If that line is missing, find returns npos and substr
  // throws std::out_of_range, which fails the test.
  return out.substr(out.find("\n结论："));
}

std::vector<std::string> finding_keys(const ProbeReport& report) {
  std::vector<std::string> keys;
  for (const auto& f : report.findings) keys.push_back(f.key);
  return keys;
}

// A machine where a few folders can be read, one is blocked, and four processes are visible.
FakeProbeEnv typical_machine() {
  // Trash is present but unlistable, and every target not listed here is absent.
  FakeProbeEnv env;
  env.folders = {
      {"/Users/ann/Library/Caches", {3}},
      {"/Users/ann/.npm", {0}},
      {"/Users/ann/.Trash", {std::nullopt}},
      {"/Applications", {2}},
  };
  env.reader_count = 5;
  env.pids = std::vector<std::uint32_t>{10, 20, 30, 40};
  // Safari and node each use 300 × 1048576 = 314572800 bytes. The last record's pid 50 is not in
  // `pids`, so it must stay out of the report.
  env.records = {
      {"launchd", "/sbin/launchd", 1677722, 10, std::nullopt, 0, 1},
      {"Safari", "/Applications/Safari.app/Contents/MacOS/Safari", 300 * 1048576ull, 20, 10, 501, 2},
      {"kworker", std::nullopt, 0, 30, 2, 0, 3},
      {"node", "/usr/local/bin/node", 300 * 1048576ull, 40, 20, 501, 4},
      {"not-walked", "/x", 900 * 1048576ull, 50, 1, 0, 5},
  };
  return env;
}

TEST(SandboxProbe, TypicalMachineMatchesTheGoldenReport) {
  auto env = typical_machine();
  std::ifstream golden(std::string(TIDORA_SOURCE_DIR) + "/tests/desktop/golden/probe_typical.txt",
                       std::ios::binary);
  std::stringstream expected;
  expected << golden.rdbuf();
  const std::string actual = run(env);
  if (actual != expected.str()) {
    // Kept for review when the report changes on purpose.
    const std::string kept = std::string(TIDORA_BINARY_DIR) + "/probe_typical.actual.txt";
    // The actual report is written into the build folder, so it can be diffed against the golden
    // file or copied over it.
    std::ofstream(kept, std::ios::binary) << actual;
    ADD_FAILURE() << "the report differs from the golden text; this run's report is in " << kept;
  }
  // A full run asks the fake to create exactly one folder.
  EXPECT_EQ(env.made, std::vector<std::string>{"/Users/ann/Documents"});
}

TEST(SandboxProbe, FindingsFollowTheHomesThatAreKnown) {
  // Without HOME the folders are still looked up under the real home.
  auto env = typical_machine();
  env.home = std::nullopt;
  auto report = build_probe_report(env);
  // Fifteen findings, four of which are the absolute targets checked below, so eleven targets live
  // under the home. Index 3 is resolved under the real home even though HOME is unset.
  EXPECT_EQ(report.findings.size(), 15u);
  EXPECT_EQ(report.findings[3].path, "/Users/ann/Library/Caches");
  EXPECT_FALSE(report.home_is_container);
  EXPECT_EQ(report.processes.bookmark_error, "拿不到 $HOME");
  EXPECT_FALSE(report.processes.bookmark_supported);
  // The bookmark step stops at the missing HOME before creating any folder.
  EXPECT_TRUE(env.made.empty());
  const Json json = probe_report_to_json(report);
  EXPECT_TRUE(json["home_env"].is_null());
  EXPECT_EQ(json["processes"]["bookmark_path"], nullptr);
  env = typical_machine();
  env.home = "";  // set but empty: no folder to try the bookmark on
  EXPECT_EQ(build_probe_report(env).processes.bookmark_error, "拿不到 $HOME");
  EXPECT_TRUE(env.made.empty());

  // Without a real home only the absolute folders are examined, in table order.
  env = typical_machine();
  env.real = std::nullopt;
  report = build_probe_report(env);
  // With no real home, only these absolute targets remain.
  EXPECT_EQ(finding_keys(report),
            (std::vector<std::string>{"applications", "homebrew", "system_caches", "system_app_support"}));
  EXPECT_FALSE(report.home_is_container);
  EXPECT_TRUE(probe_report_to_json(report)["real_home"].is_null());

  // Present but unlistable is blocked; missing is absent; neither has an entry count.
  env = typical_machine();
  report = build_probe_report(env);
  // Index 8 is the trash, present but unlistable. Index 9 is the next target, for which the fake
  // has no folder.
  EXPECT_EQ(report.findings[8].key, "trash");
  EXPECT_EQ(report.findings[8].status, ProbeStatus::Blocked);
  EXPECT_EQ(report.findings[8].entries, std::nullopt);
  EXPECT_EQ(report.findings[9].status, ProbeStatus::Absent);
  EXPECT_EQ(report.findings[9].entries, std::nullopt);
}

TEST(SandboxProbe, VerdictPrefersRedirectionThenBlockedThenUsable) {
  auto env = typical_machine();
  // HOME points into an app container while the real home is /Users/ann. The redirection verdict
  // outranks the blocked trash and names trash as the affected target.
  env.home = "/Users/ann/Library/Containers/com.quillon.tidora/Data";
  EXPECT_TRUE(summary(env).starts_with(
      "\n结论：$HOME 被沙箱重定向到应用自己的 container —— 用户数据路径解析到了空目录，0 条目是路径问题，"
      "不是权限问题，授权也解决不了。受影响：trash。正确解法是用 security-scoped bookmark 拿到真实 "
      "home 下的路径。\n"));

  env = typical_machine();
  // Making /usr/local unlistable adds homebrew after trash, so blocked targets are named in target
  // order.
  env.folders["/usr/local"] = {std::nullopt};
  EXPECT_TRUE(summary(env).starts_with("\n结论：以下路径不可达，需要用户授权：trash、homebrew\n"));

  // Everything readable but empty: nothing is named as usable.
  env = typical_machine();
  env.folders.clear();
  // Registers every target as present and empty, with in-home paths built under the real home, so
  // nothing is absent or blocked.
  for (const auto& target : probe_targets()) {
    const std::string path =
        target.in_home ? "/Users/ann/" + std::string(target.path) : std::string(target.path);
    env.folders[path] = {0};
  }
  EXPECT_TRUE(summary(env).starts_with("\n结论：路径可达性正常，可用：\n"));
}

TEST(SandboxProbe, RefusedProcessListGivesNullsAndNoTopMemoryLine) {
  auto env = typical_machine();
  // A missing pid list stands for a refused process listing.
  env.pids = std::nullopt;
  env.signal_self = false;
  const auto report = build_probe_report(env);
  const Json processes = probe_report_to_json(report)["processes"];
  EXPECT_TRUE(processes["sysctl_count"].is_null());
  EXPECT_EQ(processes["sysctl_error"], "sysctl(KERN_PROC_ALL) 被拒");
  EXPECT_EQ(processes["snapshot_count"], 0);
  EXPECT_EQ(json_dump(processes["top_by_memory"]), "[]");
  EXPECT_EQ(json_dump(processes["exe_samples"]), "[]");
  // procfs_count comes from reader_process_count and stays 5 even though the pid listing was
  // refused.
  EXPECT_EQ(processes["procfs_count"], 5);

  const std::string text = summary(env);
  EXPECT_NE(text.find("进程可见性：procfs=5 / sysctl=None（sysctl(KERN_PROC_ALL) 被拒）/ 自建快照=0 / "
                      "能给自己发信号=false\n可执行路径：0/0 个进程拿得到，样例 \n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("内存占用最高的三个"), std::string::npos);
}

TEST(SandboxProbe, BookmarkCheckNamesWhereItStopped) {
  const std::string resolve_reason =
      "URLByResolvingBookmarkData 返回 nil：书签损坏、路径已不存在，或 entitlement 未生效";
  const std::string plain_ok = "已排除「创建掩码写错」这一原因";
  const std::string plain_failed =
      "连不带 scope 的同一书签都解析不了 → 问题比掩码更靠前（书签损坏或 entitlement 未生效）";
  struct Case {
    const char* name;
    std::function<void(FakeProbeEnv&)> setup;
    std::string error;
  } cases[] = {
      {"folder", [](auto& e) { e.mkdir_error = IoError::from_errno(EACCES); },
       "准备探针目录失败：Permission denied (os error 13)"},
      {"create", [](auto& e) { e.bookmarks_allowed = false; }, "创建书签被拒"},
      {"decode", [](auto& e) { e.scoped_failure = BookmarkFailure::Decode; },
       "卡在 access.error.decode —— base64 解码失败（" + plain_ok + "）"},
      {"resolve",
       [](auto& e) {
         // Only this case also fails the plain resolution, which turns the parenthesis from
         // plain_ok into plain_failed.
         e.plain_resolves = false;
         e.scoped_failure = BookmarkFailure::Resolve;
       },
       "卡在 access.error.resolve —— " + resolve_reason + "（" + plain_failed + "）"},
      {"access", [](auto& e) { e.scoped_failure = BookmarkFailure::AccessNotGranted; },
       "卡在 access.error.accessNotGranted —— 解析成功但 startAccessing 返回 false：书签背后没有用户授权（" +
           plain_ok + "）"},
      {"listing", [](auto& e) { e.scoped_listable = false; },
       "拿到作用域但仍读不了目录 —— startAccessing 没生效"},
  };
  for (const auto& c : cases) {
    auto env = typical_machine();
    c.setup(env);
    const auto report = build_probe_report(env);
    EXPECT_EQ(report.processes.bookmark_error, c.error) << c.name;
    EXPECT_FALSE(report.processes.bookmark_supported) << c.name;
    EXPECT_EQ(report.processes.bookmark_path, std::nullopt) << c.name;
    // Whatever the failure, the summary shows the same message after the "unavailable" label.
    EXPECT_NE(summary(env).find("文件夹授权能力：不可用：" + c.error + "\n"), std::string::npos) << c.name;
  }
}

TEST(SandboxProbe, HealthCountsOnlyWithMemoryAndDisk) {
  auto env = typical_machine();
  // A zero disk total alone is enough to make health unreadable, and the summary ends with that
  // flag.
  env.health.disk_total_gb = 0;
  EXPECT_FALSE(build_probe_report(env).health_readable);
  EXPECT_TRUE(summary(env).ends_with("系统健康读数可信：false\n"));
  env.health = {.memory_total_mb = 0, .disk_total_gb = 100};
  EXPECT_FALSE(build_probe_report(env).health_readable);
}

TEST(SandboxProbe, SwitchMustMatchAWholeArgument) {
  struct Case {
    std::vector<const char*> args;
    bool expected;
  } cases[] = {
      {{"Tidora", "--probe-sandbox"}, true},
      {{"Tidora", "--verbose", "--probe-sandbox"}, true},
      {{"--probe-sandbox"}, true},  // the program path counts too
      {{"Tidora"}, false},
      {{"Tidora", "--probe-sandbox=1"}, false},
      {{"Tidora", "--probe-sandboxx"}, false},
      {{"Tidora", "-probe-sandbox"}, false},
      {{"Tidora", "\xff\xfe", "--probe"}, false},
  };
  for (const auto& c : cases) {
    // The last argument identifies a failing case in the message.
    EXPECT_EQ(has_probe_sandbox_switch(c.args), c.expected) << c.args.back();
  }
}

}  // namespace
}  // namespace tidora
