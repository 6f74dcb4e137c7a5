/*
 * Tests the posix_spawn runner and its helpers. It covers PATH lookup in the child's environment,
 * the refusal of empty PATH entries and non-executable files, and draining both pipes at once. It
 * also covers signals, stdin, time limits, the exact environment passed, and user_temp_dir's
 * choice of folder. Each test builds its own scripts in a TempDir.
 */
#include "platform/child_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/temp_dir.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using tidora::testing::ScopedEnv;
using tidora::testing::TempDir;
using tidora::testing::write_script;

// Our environment with only PATH replaced, so lookup must use a PATH our own process does not
// have.
std::vector<std::string> env_with_path(const std::string& path) {
  auto env = current_environment();
  set_env_entry(env, "PATH", path);
  return env;
}

TEST(ChildRunner, ProgramIsResolvedAgainstTheChildsPath) {
  TempDir dir;
  write_script(dir / "bin/tidora-fake-tool", "echo \"fake $1\"\n");
  // Our own PATH does not hold the fake; the child's does.
  ASSERT_FALSE(resolve_in_path("tidora-fake-tool", std::getenv("PATH") ? std::getenv("PATH") : ""));
  // The PATH holds a missing folder and an empty entry before the real one, and lookup passes over
  // both.
  auto out = system_child_runner().run({"tidora-fake-tool", {"ok"}, env_with_path("/nonexistent::" + (dir / "bin").string())});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->out, "fake ok\n");
  EXPECT_EQ(out->exit_code, 0);

  auto missing = system_child_runner().run({"tidora-fake-tool", {}, env_with_path("/nonexistent")});
  ASSERT_FALSE(missing.has_value());
  // The error text carries ENOENT's message and its number, 2.
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(ChildRunner, EmptyPathEntriesNeverMeanTheCurrentFolder) {
  TempDir dir;
  write_script(dir / "here-tool", "echo reached\n");
  const auto old_cwd = std::filesystem::current_path();
  // The working folder holds the tool, so an empty entry read as the current folder would find it.
  // It is restored right after the run.
  std::filesystem::current_path(dir.path());
  auto out = system_child_runner().run({"here-tool", {}, env_with_path(":")});
  std::filesystem::current_path(old_cwd);
  EXPECT_FALSE(out.has_value());
  EXPECT_FALSE(resolve_in_path("here-tool", "::"));
}

TEST(ChildRunner, NonExecutableFileIsNotAProgram) {
  TempDir dir;
  tidora::testing::write_file(dir / "bin/plain", "#!/bin/sh\necho no\n");
  // Mode 0644 leaves no execute bit at all.
  std::filesystem::permissions(dir / "bin/plain", std::filesystem::perms(0644));
  // Root passes access(X_OK) for any file with one x bit; with none it must still be refused.
  EXPECT_FALSE(resolve_in_path("plain", (dir / "bin").string()));
}

TEST(ChildRunner, LargeOutputOnBothPipesDoesNotStall) {
  // One MiB on each pipe is well beyond a usual pipe buffer, so both pipes must be read together
  // for the child to finish. Exit 3 checks that the code still comes through.
  const std::string script =
      "head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero | tr '\\0' e >&2; exit 3";
  auto out = system_child_runner().run({"/bin/sh", {"-c", script}, current_environment()});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out.size(), 1048576u);
  EXPECT_EQ(out->err.size(), 1048576u);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->success());
}

TEST(ChildRunner, KilledChildReportsItsSignalAndStdinIsEmpty) {
  // The shell kills itself with SIGKILL, leaving no exit code and the signal set.
  auto killed = system_child_runner().run({"/bin/sh", {"-c", "kill -9 $$"}, current_environment()});
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->exit_code.has_value());
  EXPECT_EQ(killed->signal, SIGKILL);

  // Without stdin text, cat reads /dev/null and ends at once with empty output.
  auto cat = system_child_runner().run({"/bin/cat", {}, current_environment()});
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->out, "");
  EXPECT_EQ(cat->exit_code, 0);

  // The fourth field is stdin_text, written to the child and echoed back.
  ChildCommand fed{"/bin/cat", {}, current_environment(), std::string("fed input")};
  auto echoed = system_child_runner().run(fed);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->out, "fed input");
}

TEST(ChildRunner, ChildPastItsTimeLimitIsKilledAndKeepsWhatItPrinted) {
  // A child that never ends on its own: the run still returns, with what came before the limit.
  ChildCommand hung{"/bin/sh", {"-c", "echo early; echo warn >&2; exec sleep 600"}, current_environment()};
  hung.time_limit = std::chrono::milliseconds(300);
  auto out = system_child_runner().run(hung);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->signal, SIGKILL);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->out, "early\n");
  EXPECT_EQ(out->err, "warn\n");

  // One that ends in time is an ordinary run.
  ChildCommand quick{"/bin/sh", {"-c", "echo done"}, current_environment()};
  quick.time_limit = std::chrono::seconds(60);
  auto done = system_child_runner().run(quick);
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->timed_out);
  EXPECT_TRUE(done->success());
  EXPECT_EQ(done->out, "done\n");
}

TEST(ChildRunner, EnvironmentIsExactlyTheOneGiven) {
  // env prints only the two given entries, in order.
  auto out = system_child_runner().run({"/usr/bin/env", {}, {"A=1", "PATH=/usr/bin"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "A=1\nPATH=/usr/bin\n");
  std::vector<std::string> env{"PATH=/a", "HOME=/h"};
  // Replacing keeps the entry's position, while a new name is appended. "HOM" must not match as a
  // prefix of HOME.
  set_env_entry(env, "PATH", "/b");
  set_env_entry(env, "TERM", "xterm");
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/b", "HOME=/h", "TERM=xterm"}));
  EXPECT_EQ(env_entry(env, "HOME"), "/h");
  EXPECT_EQ(env_entry(env, "HOM"), std::nullopt);
}

TEST(UserTempDir, OnlyAPrivateFolderOfOursIsUsed) {
  TempDir dir;
  const auto priv = dir / "private";
  const auto shared = dir / "shared";
  std::filesystem::create_directory(priv);
  std::filesystem::create_directory(shared);
  ::chmod(priv.c_str(), 0700);
  ::chmod(shared.c_str(), 01777);
  std::filesystem::create_directory_symlink(priv, dir / "link");
  // The fallback folder is named after our effective user id.
  const std::string fallback = "/tmp/tidora-" + std::to_string(::geteuid());

  struct Case {
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  // Only the private 0700 folder is used, with a trailing "/" dropped. A world-writable sticky
  // folder, a symlink to the private one, a missing path, an empty value and an unset TMPDIR all
  // give the fallback.
  const Case cases[] = {
      {priv.string(), priv.string()},
      {priv.string() + "/", priv.string()},
      {shared.string(), fallback},
      {(dir / "link").string(), fallback},
      {(dir / "missing").string(), fallback},
      {std::string(), fallback},
      {std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TMPDIR", c.tmpdir);
    auto got = user_temp_dir();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.expected) << c.tmpdir.value_or("(unset)");
  }
  struct stat st {};
  // lstat does not follow a symlink, so this checks the fallback folder itself was created with
  // exactly 0700.
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace tidora
