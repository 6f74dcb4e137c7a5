/*
 * Drives execute_docker_removal against a fake docker client. Each FakeDockerDaemon points PATH at
 * the fakes folder and keeps a private temp dir of canned answers, listings and a call log, which
 * removals() reads back to show which rm commands ran. volume_gaining replaces the free-space
 * reader so the reclaim figure is predictable. The tests cover removal by tag, failed removals
 * kept as data, and the refusals that come before any removal.
 */
#include "engine/operation_executor.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "engine/operation_recheck.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using tidora::testing::read_file;
using tidora::testing::ScopedEnv;
using tidora::testing::TempDir;
using tidora::testing::write_file;

const std::string kFakes = std::string(TIDORA_SOURCE_DIR) + "/tests/fakes";

// The fake docker client of tests/fakes, reachable only through our own PATH.
struct FakeDockerDaemon {
  TempDir dir;
  // dir is declared before dir_env, so it is already built when its path is read here.
  ScopedEnv dir_env{"TIDORA_FAKE_DOCKER_DIR", dir.str()};
  ScopedEnv path_env{"PATH", kFakes};

  // One canned reply per argument string `key`: stdout, stderr and the exit code each go to a file
  // under answers/ named after the key.
  void answer(const std::string& key, const std::string& out, const std::string& err = "", int code = 0) {
    write_file(dir.path() / ("answers/" + key + ".out"), out);
    write_file(dir.path() / ("answers/" + key + ".err"), err);
    write_file(dir.path() / ("answers/" + key + ".code"), std::to_string(code));
  }
  // The info query answering with exit code 0 is what the tests use as a running daemon.
  void running() { answer("info --format {{.ServerVersion}}", "24.0.7\n"); }
  void state(const std::string& what, const std::string& lines) { write_file(dir.path() / ("state/" + what), lines); }
  std::vector<std::string> removals() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir.path() / "calls.log"));
    for (std::string line; std::getline(in, line);) {
      // Keeps lines with " rm" anywhere or "rm" at the start, so both "image rm -f web:2" and a
      // bare "rm ..." count.
      if (line.find(" rm") != std::string::npos || line.rfind("rm", 0) == 0) out.push_back(line);
    }
    return out;
  }
  // Leaves both members empty; the client is then found through the PATH set above.
  DockerTool tool() const { return DockerTool{nullptr, std::vector<std::string>{}}; }
};

// Free space that grows by `gain` between the reading before and the one after.
std::function<std::optional<VolumeStats>()> volume_gaining(std::uint64_t gain) {
  // The counter sits in a shared_ptr so every copy of the returned function shares it. The first
  // read gives 10 GiB (10 << 30) in the second field out of 100 GiB, and every later read gives 10
  // GiB plus `gain`.
  auto calls = std::make_shared<int>(0);
  return [calls, gain]() -> std::optional<VolumeStats> {
    const std::uint64_t base = 10ull << 30;
    return VolumeStats{100ull << 30, (*calls)++ == 0 ? base : base + gain};
  };
}

DockerTarget image_target(std::string id, std::string name) {
  return {DockerResourceKind::Image, std::move(id), std::move(name), 0, false, false};
}

TEST(ExecuteDockerRemoval, RemovesOneTagOfASharedImageAndMeasuresTheGain) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // Same setup twice: the test expects a 3 MiB rise in free space to yield no reclaimed figure and
  // a 5 MiB rise to yield exactly 5 MiB.
  for (const auto& [gain, reclaimed] :
       {std::pair{3 * kMiB, std::optional<std::uint64_t>{}}, std::pair{5 * kMiB, std::optional<std::uint64_t>{5 * kMiB}}}) {
    FakeDockerDaemon fake;
    fake.running();
    // Two tags share one id. Since only web:2 is planned, the re-check must match by name as well
    // as id, and the rm call must name the tag rather than the id.
    fake.state("images",
               "sha256:aaaaaaaaaaaa1111|web|1|10MB|2024-01-01|<none>\n"
               "sha256:aaaaaaaaaaaa1111|web|2|10MB|2024-01-01|<none>\n");
    ExecutorEnv env{fake.tool(), volume_gaining(gain)};
    // Planned from the second tag: its row follows the first tag's row of the same id.
    auto result = execute_docker_removal(DockerAction::RemoveImage, {image_target("aaaaaaaaaaaa", "web:2")}, env);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, (DockerResult{"删除镜像", {"web:2"}, {}, "", reclaimed}));
    EXPECT_EQ(fake.removals(), std::vector<std::string>{"image rm -f web:2"});
  }
}

TEST(ExecuteDockerRemoval, AFailedRemovalIsDataAndTheOthersGoOn) {
  FakeDockerDaemon fake;
  fake.running();
  // Listed through a canned answer, so that removal falls through to the failing answer.
  fake.answer("ps", "aaaaaaaaaaaa|old|x|Exited (0)|exited|1MB|2024\nbbbbbbbbbbbb|older|x|Exited (0)|exited|1MB|2024\n");
  // Every rm call exits with 1 and this stderr; the expected messages below no longer carry the
  // trailing newline.
  fake.answer("rm", "", "Error response from daemon: removal in progress\n", 1);
  ExecutorEnv env{fake.tool(), volume_gaining(0)};
  const std::vector<DockerTarget> targets = {
      {DockerResourceKind::Container, "aaaaaaaaaaaa", "old", 0, false, true},
      {DockerResourceKind::Container, "bbbbbbbbbbbb", "older", 0, false, true},
  };
  auto result = execute_docker_removal(DockerAction::RemoveContainer, targets, env);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->succeeded.empty());
  EXPECT_EQ(result->failed, (std::vector<std::pair<std::string, std::string>>{
                                {"old", "Error response from daemon: removal in progress"},
                                {"older", "Error response from daemon: removal in progress"}}));
  // Two rm calls show the second container was still tried after the first failed.
  EXPECT_EQ(fake.removals().size(), 2u);
}

TEST(ExecuteDockerRemoval, RefusalsBeforeAnythingIsRemoved) {
  {
    FakeDockerDaemon fake;
    // The info query exits with 1, so the run stops at the daemon check.
    fake.answer("info --format {{.ServerVersion}}", "", "Cannot connect to the Docker daemon\n", 1);
    auto result = execute_docker_removal(DockerAction::RemoveImage, {image_target("a", "b:c")}, {fake.tool(), {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), user_error_new(codes::kDockerNotRunning, "Docker 未运行，无法执行操作，请先启动 Docker"));
  }
  {
    FakeDockerDaemon fake;
    fake.running();
    // The daemon must be up here, since the daemon check runs before the empty-list check.
    fake.state("images", "");
    auto result = execute_docker_removal(DockerAction::RemoveImage, {}, {fake.tool(), {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), user_error_new(codes::kNoDockerTargets, "没有可删除的 Docker 资源"));
  }
  {
    // The second target is gone: the first is not removed either.
    FakeDockerDaemon fake;
    fake.running();
    fake.state("images", "sha256:aaaaaaaaaaaa1111|web|1|10MB|2024-01-01|<none>\n");
    auto result = execute_docker_removal(
        DockerAction::RemoveImage, {image_target("aaaaaaaaaaaa", "web:1"), image_target("cccccccccccc", "db:1")},
        {fake.tool(), {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, codes::kDockerResourceGone);
    // No rm call at all: every target is re-checked before the first removal.
    EXPECT_TRUE(fake.removals().empty());
  }
}

}  // namespace
}  // namespace tidora
