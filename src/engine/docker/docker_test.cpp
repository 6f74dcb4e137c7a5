#include "engine/docker/docker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>

#include "core/json.h"
#include "platform/child_runner.h"
#include "support/fake_docker.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using tidora::testing::read_file;
using tidora::testing::ScopedEnv;
using tidora::testing::TempDir;
using tidora::testing::write_file;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const std::string kFakes = std::string(TIDORA_SOURCE_DIR) + "/tests/fakes";

const std::string kProbe = "info --format {{.ServerVersion}}";
const std::string kImages = "images -a --no-trunc --format {{.ID}}|{{.Repository}}|{{.Tag}}|{{.Size}}|{{.CreatedAt}}|{{.Digest}}";
const std::string kRefs = "ps -a --format {{.Image}}";
const std::string kContainers =
    "ps -a --size --format {{.ID}}|{{.Names}}|{{.Image}}|{{.Status}}|{{.State}}|{{.Size}}|{{.CreatedAt}}";
const std::string kVolumes = "volume ls --format {{.Name}}|{{.Driver}}";
const std::string kMounts = "ps -a --no-trunc --format {{.Mounts}}";
const std::string kBuilder = "builder du";
const std::string kDangling = "images --no-trunc --quiet --filter dangling=true";
const std::string kDiskUsage = "system df -v --format {{json .}}";
const std::string kSystemDf = "system df --format {{.Type}}|{{.Size}}|{{.Reclaimable}}";

// The fake docker of tests/fakes, reachable only through our PATH (for the probe) and the
// child's PATH; the tool folders are emptied so that no installed client can answer.
class FakeDocker : public testing::FakeDocker {
 public:
  DockerTool tool() const { return DockerTool{nullptr, std::vector<std::string>{}}; }
};

TEST(DockerSize, ReadsSizesAsDockerMeansThem) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      // docker prints decimal units
      {"922kB", 922000},        {"15.3kB", 15300},         {"1.5GB", 1500000000},   {" 2 gb ", 2000000000},
      {".5KB", 500},            {"3PB", 3000000000000000}, {"1.982MB", 1982000},
      // binary units when written so
      {"512MiB", 536870912},    {"1TiB", 1099511627776},   {"1.5KiB", 1536},
      // the rest
      {"N/A", 0},               {"3XB", 3},                {"100B", 100},           {"0B", 0},
      {"", 0},                  {"1.2.3MB", 0},            {"7", 7},                {"99999999999TB", kMax},
      {"12.3kB (virtual 1GB)", 12},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_docker_size(text), bytes) << text;
}

TEST(DockerRunner, ChildPathPutsTheToolFoldersFirstAndNeverEndsInAnEmptyEntry) {
  // A runner that records the command and answers without starting anything.
  struct Recorder : ChildRunner {
    ChildCommand seen;
    IoResult<ChildOutput> run(const ChildCommand& command) override {
      seen = command;
      ChildOutput out;
      out.exit_code = 0;
      out.out = "ok\xff\n";
      return out;
    }
  } recorder;
  ScopedEnv home("HOME", "/home/ta");
  const std::string folders =
      "/opt/homebrew/bin:/usr/local/bin:/home/ta/.docker/bin:/Applications/Docker.app/Contents/Resources/bin";
  struct Case {
    std::optional<std::string> path;
    std::string child_path;
  };
  const Case cases[] = {
      {"/usr/bin:/bin", folders + ":/usr/bin:/bin"},
      {"/a::/b", folders + ":/a::/b"},  // a set PATH is passed on exactly
      {std::nullopt, folders},          // no trailing ":" (the current folder)
      {"", folders},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    auto out = run_docker({"version"}, DockerTool{&recorder, std::nullopt});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "ok\xEF\xBF\xBD\n");  // invalid UTF-8 replaced, not trimmed
    EXPECT_EQ(recorder.seen.program, "docker");
    EXPECT_EQ(recorder.seen.args, std::vector<std::string>{"version"});
    EXPECT_EQ(env_entry(recorder.seen.env, "PATH"), c.child_path);
    EXPECT_EQ(env_entry(recorder.seen.env, "HOME"), "/home/ta");  // the rest is inherited
  }
  EXPECT_EQ(docker_child_path({}, "/x"), "/x");
}

TEST(DockerRunner, FailuresCarryDockersTrimmedStandardError) {
  FakeDocker fake;
  fake.answer("volume rm", "ignored output", "  Error response from daemon: remove v: volume is in use\n\n", 1);
  auto failed = run_docker({"volume", "rm", "-f", "v"}, fake.tool());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, codes::kDockerCliFailed);
  EXPECT_EQ(failed.error().message, "Error response from daemon: remove v: volume is in use");
  EXPECT_EQ(failed.error().params, (ErrorParams{{"reason", failed.error().message}}));

  // Bytes that are not UTF-8 are replaced, in the error as in the output.
  fake.answer("image rm", "", "bad \xff name\n", 1);
  EXPECT_EQ(run_docker({"image", "rm", "-f", "x"}, fake.tool()).error().message, "bad \xEF\xBF\xBD name");
  fake.answer("images", "a\xc3|b\n");
  EXPECT_EQ(run_docker({"images"}, fake.tool()).value(), "a\xEF\xBF\xBD|b\n");

  // Nothing named docker on the child's PATH: a start failure.
  ScopedEnv empty_path("PATH", "/nonexistent");
  auto missing = run_docker({"info"}, fake.tool());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, codes::kDockerCliFailed);
  EXPECT_EQ(missing.error().message, "启动 docker 失败: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().param("reason"), "No such file or directory (os error 2)");
}

TEST(DockerInventory, DaemonProbeNeedsDockerOnOurOwnPathAndAServerVersion) {
  FakeDocker fake;
  fake.answer(kProbe, "24.0.7\n");
  {
    // Reachable through the tool folders, but not on our PATH: not running, nothing is run.
    TempDir empty;
    ScopedEnv path("PATH", empty.str());
    EXPECT_FALSE(docker_daemon_running(DockerTool{nullptr, std::vector<std::string>{kFakes}}));
    EXPECT_TRUE(fake.calls().empty());
  }
  EXPECT_TRUE(docker_daemon_running(fake.tool()));
  fake.answer(kProbe, " \n");
  EXPECT_FALSE(docker_daemon_running(fake.tool()));
}

TEST(DockerInventory, StoppedDaemonRunsOnlyTheProbe) {
  FakeDocker fake;
  fake.answer(kProbe, "", "Cannot connect to the Docker daemon\n", 1);
  for (const auto& [key, out] : {std::pair{kImages, "x|a|b|1B|c|d\n"}, std::pair{kBuilder, "Total: 1GB\n"}}) {
    fake.answer(key, out);
  }
  const auto inventory = collect_docker_inventory(fake.tool());
  EXPECT_EQ(inventory, DockerInventory{});
  EXPECT_EQ(fake.calls(), std::vector<std::string>{kProbe});

  // Not on our own PATH: not even the probe runs.
  TempDir empty;
  ScopedEnv path("PATH", empty.str());
  EXPECT_EQ(collect_docker_inventory(fake.tool()), DockerInventory{});
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(DockerInventory, StepsRunInOrderAndAFailedListingSkipsItsFollower) {
  FakeDocker fake;
  fake.answer(kProbe, "24.0.7\n");
  fake.answer(kImages, "", "boom", 1);
  fake.answer(kContainers, "0123456789abcdef|web|nginx:latest|Exited (0)|exited|5MB (virtual 9MB)|2024\n");
  fake.answer(kVolumes, "", "boom", 1);
  fake.answer(kBuilder, "Reclaimable: 1.2GB\nTotal: 2GB\n");
  const auto inventory = collect_docker_inventory(fake.tool()).value();
  // No image references or dangling ids after the images failed, no mounts after the volumes
  // failed, no disk-usage summary while the builder answers.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{kProbe, kImages, kContainers, kVolumes, kBuilder}));
  EXPECT_TRUE(inventory.daemon_running);
  EXPECT_TRUE(inventory.images.empty());
  EXPECT_TRUE(inventory.volumes.empty());
  ASSERT_EQ(inventory.containers.size(), 1u);
  EXPECT_EQ(inventory.containers[0].id, "0123456789ab");
  EXPECT_EQ(inventory.builder, (DockerBuilderUsage{2000000000, 1200000000}));
  EXPECT_EQ(inventory.reclaimable_bytes, 1200000000u + 5000000u);

  // With every step answering, all run in order; nothing dangling asks for no disk usage.
  fake.answer(kImages, "sha256:aaaaaaaaaaaa1111|web|1|1MB|2024|<none>\n");
  fake.answer(kDangling, "\n");
  fake.answer(kVolumes, "data|local\n");
  fake.answer(kMounts, "data\n");
  const auto before = fake.calls().size();
  const auto full = collect_docker_inventory(fake.tool()).value();
  const auto calls = fake.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<std::string>{kProbe, kImages, kRefs, kDangling, kContainers, kVolumes, kMounts, kBuilder}));
  ASSERT_EQ(full.images.size(), 1u);
  EXPECT_FALSE(full.images[0].in_use);
  ASSERT_EQ(full.volumes.size(), 1u);
  EXPECT_TRUE(full.volumes[0].in_use);
}

TEST(DockerInventory, VolumesInUseFollowDockersWholeMountNames) {
  const std::string anonymous(64, 'f');
  FakeDocker fake;
  fake.answer(kProbe, "24.0.7\n");
  fake.answer(kVolumes, "project_postgres_data|local\n" + anonymous + "|local\nscratch|local\ndata|local\n" +
                            "project_postgres|local\n");
  // What docker prints without --no-trunc: every name cut to 15 characters and an ellipsis.
  fake.answer("ps -a --format {{.Mounts}}", "project_postgre…," + anonymous.substr(0, 15) + "…\n");
  fake.answer(kMounts, "project_postgres_data," + anonymous + "\n\n/home/u/src/data\n");
  const auto inventory = collect_docker_inventory(fake.tool()).value();
  std::vector<std::pair<std::string, bool>> in_use;
  for (const auto& v : inventory.volumes) in_use.emplace_back(v.name, v.in_use);
  // A bind mount whose path ends in a volume's name counts for it; a longer name does not.
  EXPECT_EQ(in_use, (std::vector<std::pair<std::string, bool>>{{"project_postgres_data", true},
                                                                {anonymous, true},
                                                                {"scratch", false},
                                                                {"data", true},
                                                                {"project_postgres", false}}));
  const auto targets = docker_targets_from_inventory(inventory);
  EXPECT_EQ(std::count_if(targets.begin(), targets.end(), [](const DockerTarget& t) { return t.releasable; }), 2);
}

TEST(DockerInventory, OnlyWhatDockerCallsDanglingCountsAndEachLayerOnce) {
  const std::string tagged(64, 'a'), old_build(64, 'b'), intermediate(64, 'c'), base(64, 'd');
  FakeDocker fake;
  fake.answer(kProbe, "20.10.24\n");
  // A rebuilt image: the old build is dangling, the step both builds share is an intermediate.
  fake.answer(kImages, "sha256:" + tagged + "|app|v2|1.98MB|2024|<none>\n" +       //
                           "sha256:" + old_build + "|<none>|<none>|1.98MB|2024|<none>\n" +  //
                           "sha256:" + intermediate + "|<none>|<none>|1.98MB|2024|<none>\n" +  //
                           "sha256:" + base + "|base|1|1.98MB|2024|<none>\n");
  fake.answer(kDangling, "sha256:" + old_build + "\n");
  fake.answer(kDiskUsage, R"({"Images":[{"ID":"sha256:)" + tagged + R"(","UniqueSize":"6B"},)" +
                              R"({"ID":"sha256:)" + old_build + R"(","UniqueSize":"4kB"},)" +
                              R"({"ID":"sha256:)" + base + R"(","UniqueSize":"0B"}],"Containers":[]})");
  fake.answer(kContainers, "0123456789abcdef|job|app:v2|Exited (0)|exited|1kB (virtual 1.98MB)|2024\n");
  // No buildx: the builder's figures come from the disk-usage summary.
  fake.answer(kBuilder, "", "docker: 'buildx' is not a docker command.\n", 1);
  fake.answer(kSystemDf, "Images|1.982MB|1.982MB (100%)\nBuild Cache|2.5kB|1kB (40%)\n");

  const auto inventory = collect_docker_inventory(fake.tool()).value();
  std::vector<bool> dangling;
  for (const auto& i : inventory.images) dangling.push_back(i.dangling);
  EXPECT_EQ(dangling, (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(inventory.images[1].size_bytes, 1980000u);  // the row shows docker's size
  EXPECT_EQ(inventory.builder, (DockerBuilderUsage{2500, 1000}));
  // Builder 1kB + the old build's own 4kB + the stopped container's 1kB.
  EXPECT_EQ(inventory.reclaimable_bytes, 1000u + 4000u + 1000u);
  // A prune's estimate adds up to the same figure.
  std::uint64_t releasable = 0;
  for (const auto& t : docker_targets_from_inventory(inventory)) {
    if (t.releasable) releasable += t.size_bytes;
  }
  EXPECT_EQ(releasable, 1000u + 4000u);

  // Where docker does not say what an image shares, its size stands in.
  fake.answer(kDiskUsage, "", "boom", 1);
  EXPECT_EQ(collect_docker_inventory(fake.tool()).value().reclaimable_bytes, 1000u + 1980000u + 1000u);
  // Where docker does not say what is dangling, nothing is.
  fake.answer(kDangling, "", "boom", 1);
  EXPECT_EQ(collect_docker_inventory(fake.tool()).value().reclaimable_bytes, 1000u + 1000u);
}

// Answers docker calls from a table, as a daemon would, except that the call named `hung`
// reports that it was killed at its time limit. Keeps the calls and the limits they carried.
struct ScriptedDocker : ChildRunner {
  std::map<std::string, std::string> answers;
  std::string hung;
  std::vector<std::string> calls;
  std::vector<std::optional<std::chrono::milliseconds>> limits;
  IoResult<ChildOutput> run(const ChildCommand& command) override {
    std::string call;
    for (const auto& a : command.args) call += (call.empty() ? "" : " ") + a;
    calls.push_back(call);
    limits.push_back(command.time_limit);
    ChildOutput out;
    if (call == hung) {
      out.timed_out = true;
      out.signal = 9;
    } else if (auto it = answers.find(call); it != answers.end()) {
      out.exit_code = 0;
      out.out = it->second;
    } else {
      out.exit_code = 1;
    }
    return out;
  }
};

TEST(DockerInventory, ADaemonThatDoesNotAnswerEndsTheReadingWithAClearError) {
  const std::map<std::string, std::string> answers = {
      {kProbe, "24.0.7\n"},
      {kImages, "sha256:aaaaaaaaaaaa1111|<none>|<none>|1MB|2024|<none>\n"},
      {kRefs, ""},
      {kDangling, "sha256:aaaaaaaaaaaa1111\n"},
      {kDiskUsage, "{}"},
      {kContainers, ""},
      {kVolumes, "v|local\n"},
      {kMounts, ""},
      {kSystemDf, ""},
  };
  ScopedEnv path("PATH", kFakes);  // the probe looks docker up on our own PATH
  std::vector<std::string> everything;
  for (const auto& hung : {kProbe, kImages, kRefs, kDangling, kDiskUsage, kContainers, kVolumes, kMounts, kBuilder,
                           kSystemDf}) {
    ScriptedDocker docker;
    docker.answers = answers;
    docker.hung = hung;
    DockerTool tool{&docker, std::vector<std::string>{}};
    tool.listing_limit = std::chrono::milliseconds(20000);
    const auto inventory = collect_docker_inventory(tool);
    ASSERT_FALSE(inventory.has_value()) << hung;
    EXPECT_EQ(inventory.error(),
              user_error_with_param(codes::kDockerNotAnswering, "Docker 未响应：20 秒内没有应答，请检查 Docker 后重试",
                                    "seconds", "20"))
        << hung;
    // Nothing is asked after the call that hung, and every call carried the listing limit.
    EXPECT_EQ(docker.calls.back(), hung);
    for (const auto& limit : docker.limits) EXPECT_EQ(limit, std::chrono::milliseconds(20000)) << hung;
    if (hung == kProbe) {
      EXPECT_FALSE(docker_daemon_running(tool));
    }
    if (hung == kSystemDf) everything = docker.calls;
  }
  // The last step to run, with the builder failing, is the disk-usage summary.
  EXPECT_EQ(everything, (std::vector<std::string>{kProbe, kImages, kRefs, kDangling, kDiskUsage, kContainers, kVolumes,
                                                  kMounts, kBuilder, kSystemDf}));
}

TEST(DockerInventory, ReclaimableTotalSaturatesAndCountsOnlyReleasableParts) {
  DockerImage dangling{.id = "a", .repository = "<none>", .tag = "<none>", .size_bytes = kMax - 1, .dangling = true};
  DockerImage tagged_unused{.id = "b", .repository = "r", .tag = "t", .size_bytes = 100};
  DockerContainer running{.id = "c", .running = true, .size_bytes = 7};
  const auto inventory = docker_reclaimable_totals(true, {dangling, tagged_unused}, {running}, {}, 0, 0);
  EXPECT_EQ(inventory.reclaimable_bytes, kMax - 1);
  EXPECT_EQ(docker_reclaimable_totals(true, {dangling}, {}, {}, 9, 5).reclaimable_bytes, kMax);
  EXPECT_EQ(docker_reclaimable_totals(false, {tagged_unused}, {running}, {}, 9, 5).reclaimable_bytes, 5u);
}

DockerTarget image_target(std::string id, std::string name) {
  return DockerTarget{DockerResourceKind::Image, std::move(id), std::move(name), 0, false, false};
}

TEST(DockerRemoval, EachActionRunsItsOwnCommand) {
  FakeDocker fake;
  struct Case {
    DockerAction action;
    DockerTarget target;
    std::string call;
  };
  const Case cases[] = {
      // Images are never forced: docker's refusal for an image a container uses is the answer.
      {DockerAction::RemoveImage, image_target("aaaaaaaaaaaa", "nginx:latest"), "image rm nginx:latest"},
      {DockerAction::RemoveImage, image_target("aaaaaaaaaaaa", "localhost:5000/team/app:1.2"),
       "image rm localhost:5000/team/app:1.2"},
      // Rows without a real repository and tag go by id.
      {DockerAction::RemoveImage, image_target("bbbbbbbbbbbb", "<none>:<none>"), "image rm bbbbbbbbbbbb"},
      {DockerAction::RemoveImage, image_target("cccccccccccc", "nginx:<none>"), "image rm cccccccccccc"},
      {DockerAction::RemoveImage, image_target("dddddddddddd", "<none>:v1"), "image rm dddddddddddd"},
      {DockerAction::RemoveContainer, {DockerResourceKind::Container, "0123456789ab", "web", 0, false, true},
       "rm -f 0123456789ab"},
      {DockerAction::RemoveVolume, {DockerResourceKind::Volume, "pgdata", "pgdata", 0, false, true},
       "volume rm -f pgdata"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) fake.answer(c.call, "done\n");
  for (const auto& c : cases) {
    EXPECT_TRUE(remove_docker_resource(c.action, c.target, fake.tool()).has_value()) << c.call;
    expected.push_back(c.call);
  }
  EXPECT_EQ(fake.calls(), expected);

  // A refusal is docker's own trimmed standard error.
  fake.answer("rm -f 0123456789ab", "", "Error response from daemon: No such container: 0123456789ab\n", 1);
  auto refused = remove_docker_resource(DockerAction::RemoveContainer, cases[5].target, fake.tool());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), user_error_with_param(codes::kDockerCliFailed,
                                                   "Error response from daemon: No such container: 0123456789ab",
                                                   "reason", "Error response from daemon: No such container: 0123456789ab"));

  // Removals and prunes wait longer than listings, and past their own limit fail as not answering.
  DockerTool tool = fake.tool();
  tool.listing_limit = std::chrono::milliseconds(1);
  tool.removal_limit = std::chrono::milliseconds(2000);
  tool.prune_limit = std::chrono::milliseconds(2500);
  EXPECT_TRUE(remove_docker_resource(DockerAction::RemoveVolume, cases[6].target, tool).has_value());
  fake.hang("volume rm -f pgdata");
  EXPECT_EQ(remove_docker_resource(DockerAction::RemoveVolume, cases[6].target, tool).error().param("seconds"), "2");
  fake.answer("system prune", "");
  fake.hang("system prune");
  EXPECT_EQ(docker_system_prune(tool).error().param("seconds"), "3");
}

TEST(DockerRemoval, PruneTakesNoTargetAndReturnsItsOutputUntrimmed) {
  FakeDocker fake;
  auto refused = remove_docker_resource(DockerAction::Prune, image_target("a", "b:c"), fake.tool());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), user_error_new(codes::kDockerPruneRejectsTarget, "Docker prune 不接受资源目标"));
  EXPECT_TRUE(fake.calls().empty());

  fake.answer("system prune", "Deleted Images:\n\nTotal reclaimed space: 1.2GB\n");
  EXPECT_EQ(docker_system_prune(fake.tool()).value(), "Deleted Images:\n\nTotal reclaimed space: 1.2GB\n");
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"system prune -f --volumes"});

  fake.answer("system prune", "", "  prune failed \n", 1);
  EXPECT_EQ(docker_system_prune(fake.tool()).error().message, "prune failed");
}

TEST(DockerRemoval, RemovingOneTagOfATwoTagImageKeepsTheOtherTag) {
  FakeDocker fake;
  fake.answer(kProbe, "24.0.7\n");
  fake.state("images",
             "sha256:aaaaaaaaaaaa1111|web|1|10MB|2024-01-01|<none>\n"
             "sha256:aaaaaaaaaaaa1111|web|2|10MB|2024-01-01|<none>\n"
             "sha256:bbbbbbbbbbbb2222|<none>|<none>|1MB|2024-01-02|<none>\n");
  const auto targets = docker_targets_from_inventory(collect_docker_inventory(fake.tool()).value());
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].name, "web:1");
  ASSERT_TRUE(remove_docker_resource(DockerAction::RemoveImage, targets[0], fake.tool()).has_value());
  ASSERT_TRUE(remove_docker_resource(DockerAction::RemoveImage, targets[2], fake.tool()).has_value());

  const auto after = collect_docker_inventory(fake.tool()).value();
  ASSERT_EQ(after.images.size(), 1u);
  EXPECT_EQ(after.images[0].id, "aaaaaaaaaaaa");
  EXPECT_EQ(after.images[0].repository + ":" + after.images[0].tag, "web:2");
}

TEST(DockerRemoval, SortIsStableByKindIdAndNameBytewise) {
  auto t = [](DockerResourceKind kind, std::string id, std::string name, std::uint64_t tag) {
    return DockerTarget{kind, std::move(id), std::move(name), tag, false, false};
  };
  using K = DockerResourceKind;
  std::vector<DockerTarget> targets = {
      t(K::Volume, "a", "a", 0),       t(K::Container, "b", "x", 1),  t(K::Image, "\xc3\xa9", "n", 2),
      t(K::Image, "z", "n", 3),        t(K::Image, "Z", "n", 4),      t(K::Image, "zz", "n", 5),
      t(K::Container, "b", "w", 6),    t(K::Container, "b", "w", 7),  t(K::Container, "b", "w", 8),
  };
  sort_docker_targets(targets);
  std::vector<std::uint64_t> order;
  for (const auto& target : targets) order.push_back(target.size_bytes);
  // "Z" < "z" < "zz" (prefix first) < "é" (byte 0xc3); equal keys keep their order.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{4, 3, 5, 2, 6, 7, 8, 1, 0}));
}

}  // namespace
}  // namespace tidora
