#include "engine/cache/docker_cache_scan.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/fake_docker.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using testing::fakes_dir;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const std::string kProbe = "info --format {{.ServerVersion}}";
const std::string kSystemDf = "system df --format {{.Type}}\t{{.Reclaimable}}";
const std::string kExited = "container ls -aq --filter status=exited";
const std::string kImages = "images --format {{.ID}}|{{.Repository}}|{{.Tag}}|{{.CreatedSince}}|{{.Size}}";
const std::string kUsed = "ps -a --format {{.Image}}";

// The fake client is reachable only through the injected fallback folder: our PATH is an
// empty folder, so neither the lookup nor the child can reach an installed client.
class DockerCacheScan : public ::testing::Test {
 protected:
  DockerCacheScan() { env.fallback_dirs = {fakes_dir()}; }

  TempDir empty_bin;
  testing::FakeDocker fake{empty_bin.str()};
  CacheScanEnv env;
};

std::vector<std::string> ids(const std::vector<CacheItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id);
  return out;
}

TEST(DockerScanSize, ReadsTheFirstNumberWithAKnownUnit) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {"1.5GB (25%)", 1500000000},       // docker's units are decimal
      {"0B", 0},
      {"512 kB", 512000},
      {"922kB", 922000},
      {"1.2KiB", 1228},                  // binary when written so
      {"2MiB", 2097152},
      {"3GiB", 3221225472},
      {"1.2XB", std::nullopt},           // no size unit
      {"", std::nullopt},
      {"no digits", std::nullopt},
      {"25%", std::nullopt},             // a number without unit
      {"12 items 3MB", 3000000},         // "items" is no unit: go on after it
      {"(25%) 2K", 2000},
      {"1.2.3GB then 4B", 4},            // "1.2.3" is no number
      {"10.9B", 10},                     // the fraction of a byte is dropped
      {"7  b", 7},                       // spaces before the unit; units in any case
      {"2T", 2000000000000},
      {"1.5 mb", 1500000},
      {"99999999999TB", kMax},           // beyond 64 bits: saturates
  };
  for (const auto& c : cases) EXPECT_EQ(parse_docker_scan_size(c.text), c.bytes) << c.text;
  // A run too long for a double is infinitely large, a tiny fraction nothing.
  EXPECT_EQ(parse_docker_scan_size("1" + std::string(400, '0') + "B"), kMax);
  EXPECT_EQ(parse_docker_scan_size("0." + std::string(400, '0') + "1GB"), 0u);
}

TEST(DockerCreatedAge, CountsDaysFromTheCreatedSinceText) {
  struct Case {
    std::string_view text;
    std::uint64_t days;
  };
  const Case cases[] = {
      {"3 months ago", 90},   {"12 weeks ago", 84}, {"about an hour ago", 0}, {"2 years ago", 730},
      {"1 day ago", 1},       {"+5 days ago", 5},   {"-5 days ago", 0},       {"5", 0},
      {"x days ago", 0},      {"45 hours ago", 0},  {"99999999999999999999 days ago", 0},
      {"18446744073709551615 years ago", kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(docker_created_age_days(c.text), c.days) << c.text;
}

TEST_F(DockerCacheScan, CommandIsTheFoundClientWithFallbackFoldersFirstOnItsPath) {
  auto command = docker_scan_command(env);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, fakes_dir() + "/docker");
  EXPECT_EQ(env_entry(command->env, "PATH"), fakes_dir() + ":" + empty_bin.str());
  {
    // No inherited PATH adds no empty entry, which would mean the current folder.
    ScopedEnv unset("PATH", std::nullopt);
    EXPECT_EQ(env_entry(docker_scan_command(env)->env, "PATH"), fakes_dir());
  }
  env.fallback_dirs.clear();
  EXPECT_FALSE(docker_scan_command(env));
  EXPECT_TRUE(scan_docker_reclaimable(env).empty());
  EXPECT_TRUE(scan_docker_stale_images(env).empty());
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(DockerCacheScan, AStoppedDaemonGivesNothingAfterOneCallPerStage) {
  fake.answer(kProbe, "", "Cannot connect to the Docker daemon", 1);
  fake.answer(kSystemDf, "Images\t1GB (50%)\n");
  EXPECT_TRUE(scan_docker_reclaimable(env).empty());
  EXPECT_TRUE(scan_docker_stale_images(env).empty());
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{kProbe, kProbe}));
}

TEST_F(DockerCacheScan, ADaemonThatDoesNotAnswerIsToldOnceAndGivesNothing) {
  // Long enough for the fake to answer on a busy machine; a hung call waits it out.
  env.docker_time_limit = std::chrono::milliseconds(2000);
  struct Case {
    std::string hung;
    std::size_t reclaimable, stale;  // items of each stage
    std::size_t lines;               // told on standard error
  };
  // The probe hanging is told once for both stages; a later listing hanging only ends its stage.
  const Case cases[] = {{kProbe, 0, 0, 1}, {kSystemDf, 0, 1, 0}};
  for (const auto& c : cases) {
    testing::FakeDocker hung{empty_bin.str()};
    hung.answer(kProbe, "27.0.1\n");
    hung.answer(kSystemDf, "Images\t1GB (50%)\n");
    hung.answer(kImages, "a|web|latest|1 year ago|1GB\n");
    hung.answer(kUsed, "");
    hung.hang(c.hung);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(scan_docker_reclaimable(env).size(), c.reclaimable) << c.hung;
    EXPECT_EQ(scan_docker_stale_images(env).size(), c.stale) << c.hung;
    const std::string told = ::testing::internal::GetCapturedStderr();
    const std::string line = "[tidora] Docker 未响应：2 秒内没有应答，请检查 Docker 后重试（本次扫描不含 Docker 项）\n";
    std::string expected;
    for (std::size_t i = 0; i < c.lines; ++i) expected += line;
    EXPECT_EQ(told, expected) << c.hung;
  }
}

TEST_F(DockerCacheScan, ReclaimableSpaceGivesOneItemPerNonZeroType) {
  fake.answer(kProbe, "27.0.1\n");
  fake.answer(kSystemDf,
              "Images\t1.5GB (25%)\n"
              "Containers\t2MB (100%)\r\n"
              "Local Volumes\t1kB\n"
              "Local Volumes\t512 kB (10%)\n"  // a later line of a type wins
              "Build Cache\t0B\n"
              "just one field\n"
              "Weird\tno size\n");
  fake.answer(kExited, "abc123\n\ndef456\n");

  const auto items = scan_docker_reclaimable(env);
  EXPECT_EQ(ids(items), (std::vector<std::string>{"docker-images-reclaimable", "docker-stopped-containers",
                                                  "docker-dangling-volumes"}));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].size_bytes, 1500000000u);
  EXPECT_EQ(items[0].label_key, "cache.item.dockerReclaimableImages");
  EXPECT_EQ(items[0].description_key, "cache.desc.dockerReclaimableImages");
  EXPECT_FALSE(items[0].default_select);
  EXPECT_EQ(items[0].safety, CacheSafety::Low);
  EXPECT_EQ(items[0].recover_hint, "需要时用 docker pull 重新拉取");
  EXPECT_EQ(items[1].size_bytes, 2000000u);
  EXPECT_EQ(items[1].label_params, (TextParams{{"count", "2"}}));
  EXPECT_TRUE(items[1].default_select);
  EXPECT_EQ(items[1].safety, CacheSafety::Safe);
  EXPECT_EQ(items[2].size_bytes, 512000u);
  EXPECT_EQ(items[2].label_key, "cache.item.dockerUnreferencedVolumes");
  for (const auto& item : items) {
    EXPECT_FALSE(item.path);
    EXPECT_EQ(item.category, CacheCategory::Docker);
    EXPECT_EQ(item.clean_kind, CacheCleanKind::Docker);
    EXPECT_FALSE(item.canonical_path_snapshot);
    EXPECT_TRUE(item.description_params.empty());
  }
  // The format reaches docker as one argument holding a real TAB.
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "system df --format {{.Type}}\t{{.Reclaimable}}");
  EXPECT_EQ(calls[2], kExited);
}

TEST_F(DockerCacheScan, ContainersNeedAnExitedOneAndBuildCacheNeedsBytes) {
  fake.answer(kProbe, "27.0.1\n");
  fake.answer(kSystemDf, "Containers\t40MB (100%)\nBuild Cache\t1.2GB\n");
  fake.answer(kExited, "\n");
  const auto items = scan_docker_reclaimable(env);
  EXPECT_EQ(ids(items), std::vector<std::string>{"docker-builder-cache"});
  EXPECT_EQ(items.at(0).size_bytes, 1200000000u);
  EXPECT_EQ(items.at(0).label_key, "cache.item.dockerBuildCache");
  EXPECT_EQ(items.at(0).recover_hint, "下次 docker build 会重新构建，首次较慢");

  // The containers listing failing to run properly (output not UTF-8) skips the item too.
  fake.answer(kExited, "abc\xff\n");
  EXPECT_EQ(ids(scan_docker_reclaimable(env)), std::vector<std::string>{"docker-builder-cache"});
}

TEST_F(DockerCacheScan, OutputThatIsNotUtf8GivesNothing) {
  fake.answer(kProbe, "27.0.1\n");
  fake.answer(kSystemDf, "Images\t1GB\xff\n");
  EXPECT_TRUE(scan_docker_reclaimable(env).empty());
  fake.answer(kImages, "a|web|latest|1 year ago|1GB\xfe\n");
  EXPECT_TRUE(scan_docker_stale_images(env).empty());
}

TEST_F(DockerCacheScan, StaleImagesAreOldAndUnusedByAnyContainer) {
  fake.answer(kProbe, "27.0.1\n");
  fake.answer(kImages,
              "aaa|web|latest|3 months ago|1.5GB\n"
              "bbb|web|old|12 weeks ago|1GB\n"        // 84 days: not yet
              "ccc|used|v1|2 years ago|1GB\n"         // a container runs used:v1
              "ddd|byid|v1|1 year ago|100MB\n"        // a container names the id
              "eee|<none>|<none>|1 year ago|1GB\n"    // dangling: the other stage's
              "fff|api|v2|About an hour ago|5GB\n"
              " ggg | db | v3 | 4 Months ago | bogus \n"  // stale, size unknown
              "short|line\n");
  fake.answer(kUsed, " used:v1 \nddd\n");

  const auto items = scan_docker_stale_images(env);
  ASSERT_EQ(items.size(), 1u);
  const CacheItem& item = items[0];
  EXPECT_EQ(item.id, "docker-stale-images");
  EXPECT_EQ(item.label_key, "cache.item.dockerStaleImages");
  EXPECT_EQ(item.description_key, "cache.desc.dockerStaleImages");
  EXPECT_EQ(item.label_params, (TextParams{{"count", "2"}}));
  EXPECT_EQ(item.size_bytes, 1500000000u);
  EXPECT_FALSE(item.default_select);
  EXPECT_EQ(item.safety, CacheSafety::Low);
  EXPECT_EQ(item.recover_hint, "如需再使用，用 docker pull 重新拉取");
  EXPECT_FALSE(item.path);
  EXPECT_EQ(item.clean_kind, CacheCleanKind::Docker);
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{kProbe, kImages, kUsed}));

  // Without the container listing every old tagged image counts.
  fake.answer(kUsed, "", "boom", 1);
  EXPECT_EQ(scan_docker_stale_images(env).at(0).label_params, (TextParams{{"count", "4"}}));

  fake.answer(kImages, "fff|api|v2|About an hour ago|5GB\n");
  EXPECT_TRUE(scan_docker_stale_images(env).empty());
}

}  // namespace
}  // namespace tidora
