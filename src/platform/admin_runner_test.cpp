/*
 * Tests run_as_administrator against a fake prompt script from the source tree. The script's
 * behaviour is chosen by FAKE_ADMIN_MODE, and it logs its arguments to the file named by
 * FAKE_ADMIN_LOG.
 */
#include "platform/admin_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tidora {
namespace {

using tidora::testing::read_file;
using tidora::testing::ScopedEnv;
using tidora::testing::TempDir;

const std::string kFakePrompt = std::string(TIDORA_SOURCE_DIR) + "/tests/fakes/pkexec";

TEST(AdminRunner, RunsTheCommandThroughOneShell) {
  TempDir dir;
  ScopedEnv log("FAKE_ADMIN_LOG", (dir / "args").string());
  // Unsetting the mode makes the fake run the command normally.
  ScopedEnv mode("FAKE_ADMIN_MODE", std::nullopt);
  auto out = run_as_administrator("echo done; echo oops >&2", kFakePrompt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->out, "done\n");
  // The arguments are logged one per line, showing that the whole command reaches "/bin/sh -c" as
  // one argument.
  EXPECT_EQ(read_file(dir / "args"), "/bin/sh\n-c\necho done; echo oops >&2\n");
}

TEST(AdminRunner, DismissedDialogSaysUserCanceled) {
  ScopedEnv mode("FAKE_ADMIN_MODE", "cancel");
  auto out = run_as_administrator("true", kFakePrompt);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->success());
  EXPECT_THAT(out->err, ::testing::StartsWith("User canceled."));

  // A refusal is not a cancellation.
  ScopedEnv deny("FAKE_ADMIN_MODE", "deny");
  auto refused = run_as_administrator("true", kFakePrompt);
  ASSERT_TRUE(refused);
  // A refusal exits 127 without "User canceled", so callers can tell it apart from a dismissal.
  EXPECT_EQ(refused->exit_code, 127);
  EXPECT_THAT(refused->err, ::testing::Not(::testing::HasSubstr("User canceled")));
}

TEST(AdminRunner, MissingPromptProgramIsAStartFailure) {
  auto out = run_as_administrator("true", "/nonexistent/pkexec");
  ASSERT_FALSE(out);
  // Only a prompt that cannot start fails the call, here with ENOENT.
  EXPECT_EQ(out.error().os_error, ENOENT);
}

}  // namespace
}  // namespace tidora
