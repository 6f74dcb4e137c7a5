/*
 * Tests the login-shell runner in two stages: first the shell choice and the environment building,
 * with injected inputs, then real runs through a fake login shell that logs its arguments, its
 * standard-input byte count and its environment to a file. The run fixture gives each test a
 * temporary HOME holding fake tools in ~/.local/bin that append their name and arguments to a
 * calls file. It also unsets PATH and points SHELL at the fake, so the only tools reached are
 * those in the folders the runner adds.
 */
#include "engine/cache/clean_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <unistd.h>

#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using tidora::testing::read_file;
using tidora::testing::ScopedEnv;
using tidora::testing::TempDir;
using tidora::testing::write_file;
using tidora::testing::write_script;

// The log lines "argc=", "arg=", "stdin_bytes=" and "env:NAME=" matched below come from this
// script.
const std::string kFakeShell = std::string(TIDORA_SOURCE_DIR) + "/tests/fakes/login-shell";

// Joins with ":" the same way the runner builds PATH, so the expected strings line up.
std::string join_dirs(const std::vector<std::string>& dirs) {
  std::string out;
  for (const auto& d : dirs) out += (out.empty() ? "" : ":") + d;
  return out;
}

TEST(LoginShell, ShellChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> shell;
    std::set<std::string> existing;
    std::string expected;
  };
  // In the "empty SHELL" and "not valid text" cases the rejected value is listed as existing,
  // which shows the text checks run before existence decides.
  const std::vector<Case> cases = {
      {"SHELL that exists", "/usr/bin/fish", {"/usr/bin/fish", "/bin/zsh"}, "/usr/bin/fish"},
      {"SHELL missing falls to zsh", "/nope/zsh", {"/bin/zsh", "/bin/bash"}, "/bin/zsh"},
      {"unset, no zsh", std::nullopt, {"/bin/bash", "/bin/sh"}, "/bin/bash"},
      {"empty SHELL", "", {"", "/bin/sh"}, "/bin/sh"},
      {"SHELL not valid text", std::string("/bin/\xff"), {std::string("/bin/\xff"), "/bin/bash"}, "/bin/bash"},
      {"nothing exists", "/x", {}, "/bin/sh"},
  };
  for (const auto& c : cases) {
    auto exists = [&](const std::string& p) { return c.existing.count(p) > 0; };
    EXPECT_EQ(choose_login_shell(c.shell, exists), c.expected) << c.name;
  }
}

TEST(LoginShell, ChildEnvironment) {
  const auto dirs = login_shell_path_dirs("/Users/me");
  ASSERT_EQ(dirs.size(), 25u);
  // Index 12 is the last home folder checked and index 14 the first absolute one, which pins the
  // order between the two groups.
  EXPECT_EQ(dirs.front(), "/Users/me/.cargo/bin");
  EXPECT_EQ(dirs[12], "/Users/me/.local/bin");
  EXPECT_EQ(dirs[14], "/opt/homebrew/bin");
  EXPECT_EQ(dirs.back(), "/sbin");

  // No PATH and no HOME inherited: PATH is exactly the 25 folders, HOME is empty.
  auto bare = login_shell_environment({"LANG=C", "TERM=dumb"}, "/Users/me");
  // TERM=dumb is replaced and LANG kept; the order of entries is not asserted.
  EXPECT_THAT(bare, ::testing::UnorderedElementsAre("LANG=C", "TERM=xterm-256color", "PATH=" + join_dirs(dirs), "HOME=",
                                                    "TIDORA_TOOL_DIRS=" + join_dirs(dirs)));

  auto inherited = login_shell_environment({"PATH=/a:/b", "HOME=/Users/me"}, "/Users/me");
  EXPECT_EQ(env_entry(inherited, "PATH"), join_dirs(dirs) + ":/a:/b");
  EXPECT_EQ(env_entry(inherited, "HOME"), "/Users/me");
  EXPECT_EQ(env_entry(inherited, "TIDORA_TOOL_DIRS"), join_dirs(dirs));

  // An empty or invalid inherited PATH adds nothing; an invalid HOME becomes empty.
  auto odd = login_shell_environment({"PATH=", std::string("HOME=/h\xfe")}, "/h");
  EXPECT_EQ(env_entry(odd, "PATH"), join_dirs(login_shell_path_dirs("/h")));
  EXPECT_EQ(env_entry(odd, "HOME"), "");
}

// A temporary home with the fake login shell and a tools folder (~/.local/bin) that comes
// before every system folder on the child's PATH.
class LoginShellRun : public ::testing::Test {
 protected:
  // Every tool defaults to a script that prints "unexpected" and exits 99, so a test that reaches
  // a tool it did not set up fails.
  void SetUp() override {
    fs::create_directories(home_ / ".local/bin");
    // The real pip, python and docker must never run: every tool a test may reach is faked.
    for (const char* tool : {"pnpm", "yarn", "go", "python3", "python", "pip3", "pip", "docker"}) {
      tool_(tool, "echo \"unexpected $0\" >&2\nexit 99\n");
    }
  }
  void tool_(const std::string& name, const std::string& body) {
    // The call is logged before the body runs, so calls() records the order of invocations even
    // when the body fails.
    write_script(home_ / (".local/bin/" + name), "echo \"" + name + " $*\" >> '" + (home_ / "calls").string() + "'\n" + body);
  }
  std::string calls() { return read_file(home_ / "calls"); }
  std::string shell_log() { return read_file(home_ / "shell.log"); }

  TempDir home_;
  // These members are built after home_, so home_.str() is valid, and they restore the process
  // environment when the test ends.
  ScopedEnv home_env_{"HOME", home_.str()};
  ScopedEnv path_env_{"PATH", std::nullopt};
  ScopedEnv shell_env_{"SHELL", kFakeShell};
  ScopedEnv log_env_{"FAKE_SHELL_LOG", (home_ / "shell.log").string()};
};

TEST_F(LoginShellRun, RunsTheCommandWithTheLoginFlagsAndTheGivenEnvironment) {
  tool_("pnpm", "exit 0\n");
  ASSERT_TRUE(run_clean_command(kPnpmPruneCommand));
  EXPECT_EQ(calls(), "pnpm store prune\n");

  const std::string log = shell_log();
  // stdin_bytes=0 shows the command gets empty standard input.
  EXPECT_THAT(log, ::testing::HasSubstr("argc=3\narg=-l\narg=-c\narg=exec /bin/sh -c \"$TIDORA_CLEAN_SCRIPT\"\n"
                                        "stdin_bytes=0\n"));
  // The command text itself reaches /bin/sh unchanged, at the end of the script.
  EXPECT_THAT(log, ::testing::ContainsRegex("env:TIDORA_CLEAN_SCRIPT=[^\n]*; pnpm store prune\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("env:PATH=" + join_dirs(login_shell_path_dirs(home_.str())) + "\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("env:HOME=" + home_.str() + "\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("env:TERM=xterm-256color\n"));
}

// Debian's /etc/profile sets PATH anew in a login shell: the tool folders it drops come back after
// the profile's own, and a tool that the user's profile puts first (a version manager) still wins.
TEST_F(LoginShellRun, AProfileThatResetsPathKeepsItsOrderAndGetsTheToolFoldersBack) {
  // The PATH the fake profile sets, which differs for root; the expected PATH below is built from
  // it.
  const std::string profile_path = ::geteuid() == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                                    : "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";
  // The yarn reached must be ours; a machine's own yarn on the profile's PATH would run first.
  if (resolve_in_path("yarn", profile_path)) GTEST_SKIP() << "this machine has a yarn of its own";
  ScopedEnv profile("FAKE_LOGIN_PROFILE", "debian");
  // The user's profile puts a folder under home first, where a second pnpm lives.
  write_file(home_ / ".profile", "PATH=\"$HOME/.nvm/bin:$PATH\"\n");
  write_script(home_ / ".nvm/bin/pnpm", "echo \"nvm pnpm $*\" >> '" + (home_ / "calls").string() + "'\n");
  tool_("yarn", "echo \"$PATH\" > '" + (home_ / "yarn-path").string() + "'\n");  // only in ~/.local/bin

  ASSERT_TRUE(run_clean_command(kPnpmPruneCommand));
  ASSERT_TRUE(run_clean_command(kYarnCleanCommand));
  // pnpm comes from the profile's own first folder, not ~/.local/bin; yarn is found only because
  // the missing tool folders were added back.
  EXPECT_EQ(calls(), "nvm pnpm store prune\nyarn cache clean\n");

  // Expected: the profile's PATH in its own order, then each tool folder it lacks, in list order;
  // folders it already has, such as /usr/bin, are not repeated.
  std::string expected = home_.str() + "/.nvm/bin:" + profile_path;
  for (const auto& dir : login_shell_path_dirs(home_.str())) {
    if ((":" + profile_path + ":").find(":" + dir + ":") == std::string::npos) expected += ":" + dir;
  }
  EXPECT_EQ(read_file(home_ / "yarn-path"), expected + "\n");
}

TEST_F(LoginShellRun, DockerStaleImageFilterReachesTheToolAsOneArgument) {
  tool_("docker", "for a in \"$@\"; do echo \"<$a>\"; done > '" + (home_ / "argv").string() + "'\n");
  ASSERT_TRUE(run_clean_command(6));
  // /bin/sh removes the quotes around the filter, so until=2160h arrives as one argument, without
  // quotes.
  EXPECT_EQ(read_file(home_ / "argv"), "<image>\n<prune>\n<-a>\n<--force>\n<--filter>\n<until=2160h>\n");
}

TEST_F(LoginShellRun, FailureTexts) {
  struct Case {
    const char* body;
    std::string expected;
  };
  // Standard error wins over standard output; output only on stdout is used, trimmed; the byte
  // 0xFF becomes U+FFFD; a bare exit shows its code; killing the parent shell of the tool leaves
  // no exit code, which shows as None.
  const std::vector<Case> cases = {
      {"echo '  ERR_PNPM_NO_STORE not found ' >&2\necho out\nexit 1\n", "ERR_PNPM_NO_STORE not found"},
      {"echo '\tonly stdout\n'\nexit 2\n", "only stdout"},
      {"printf '\\377 bad\\n' >&2\nexit 1\n", "\xEF\xBF\xBD bad"},
      {"exit 3\n", "命令退出码 Some(3)"},
      {"kill -9 $PPID\n", "命令退出码 None"},
  };
  for (const auto& c : cases) {
    tool_("pnpm", c.body);
    auto result = run_clean_command(kPnpmPruneCommand);
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().code, codes::kCacheCommandExitNonzero);
    EXPECT_EQ(result.error().message, c.expected);
    EXPECT_EQ(result.error().params, (ErrorParams{{"output", c.expected}}));
  }

  // Text on standard error with exit status 0 still counts as success.
  tool_("pnpm", "echo 'warning: something' >&2\nexit 0\n");
  EXPECT_TRUE(run_clean_command(kPnpmPruneCommand));
}

TEST_F(LoginShellRun, ShellThatCannotStart) {
  const auto shell = home_ / "not-a-program";
  write_file(shell, "#!/bin/sh\n");
  // Without execute permission the spawn fails, so the error is the start failure with the OS
  // text, not a non-zero exit.
  fs::permissions(shell, fs::perms(0644));
  ScopedEnv bad_shell("SHELL", shell.string());

  auto result = run_in_login_shell("true");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, codes::kCacheCommandFailed);
  EXPECT_EQ(result.error().message, "启动失败 (" + shell.string() + "): Permission denied (os error 13)");
  EXPECT_EQ(result.error().param("reason"), "Permission denied (os error 13)");
}

TEST_F(LoginShellRun, PipPurgeStopsAtTheFirstSuccess) {
  tool_("python3", "echo 'No module named pip' >&2\nexit 1\n");
  tool_("python", "exit 0\n");
  ASSERT_TRUE(run_pip_purge());
  // python succeeds after python3 fails, so pip3 and pip never run.
  EXPECT_EQ(calls(), "python3 -m pip cache purge\npython -m pip cache purge\n");
}

TEST_F(LoginShellRun, PipPurgeReportsOnlyTheLastFailure) {
  tool_("python3", "echo 'bad interpreter' >&2\nexit 1\n");
  tool_("python", "echo 'bad interpreter' >&2\nexit 1\n");
  tool_("pip3", "echo 'bad interpreter' >&2\nexit 1\n");
  tool_("pip", "echo 'pip: broken shebang' >&2\nexit 1\n");

  auto result = run_pip_purge();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, codes::kCachePipBroken);
  const std::string reason = "`pip cache purge` 失败: pip: broken shebang";
  EXPECT_EQ(result.error().message, "Pip 环境损坏（shebang 指向已卸载的 Python）：" + reason +
                                        "。\n请手动执行 `python3 -m pip cache purge`，或重新安装 pip。");
  EXPECT_EQ(result.error().params, (ErrorParams{{"reason", reason}}));
  // All four fail, in order, and only the last failure's text appears in the message and the
  // reason.
  EXPECT_EQ(calls(), "python3 -m pip cache purge\npython -m pip cache purge\npip3 cache purge\npip cache purge\n");
}

}  // namespace
}  // namespace tidora
