/*
 * Exercises the grant store against a temporary HOME. The tests cover Base64 round trips and which
 * texts parse_grants accepts or refuses as a whole. They also cover load_grants' bookmark filter,
 * the exact text and error texts of save_grants, and that failed or concurrent saves keep the
 * previous file whole, leave no temporary file and lose no update.
 */
#include "core/folder_grants.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/home.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

const Grant kNpm{"npm", ".npm", "/home/u/.npm", "AAAA"};

TEST(Base64, RoundTripsEveryTailLengthAndRefusesMalformedText) {
  // Inputs of 0 to 6 bytes cover each padding case, and the three-byte input adds a zero byte and
  // a byte above 0x7f; each encoding is a multiple of 4 long and decodes back.
  for (const std::string& bytes : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  // Refused: a length that is not a multiple of 4, '-' and '_', '=' before data, three '=' in one
  // group, padding followed by more data, and a space.
  for (const char* bad : {"abc", "Zm9v-mFy", "Zm9v_mFy", "Zm=v", "Z===", "Zm8=Zm8=", "Zm 8"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(ParseGrants, AcceptsObjectsAndFourStringArrays) {
  // Unknown keys such as "extra" and "more" are ignored whatever their value, and both element
  // shapes may mix in one list.
  auto grants = parse_grants(R"([
    {"target_key": "npm", "display_name": ".npm", "path": "/home/u/.npm", "bookmark": "AAAA",
     "extra": {"nested": [1, 2]}, "more": 5},
    ["cargo", ".cargo", "/home/u/.cargo", "BBBB"]
  ])");
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 2u);
  EXPECT_EQ((*grants)[0], kNpm);
  EXPECT_EQ((*grants)[1], (Grant{"cargo", ".cargo", "/home/u/.cargo", "BBBB"}));
}

TEST(ParseGrants, RefusesTheWholeFileForAnyMalformedElement) {
  // Any one of these gives none. Besides the marked cases there are a non-string bookmark, a
  // repeated "target_key", a number inside an array, an empty text and an element that is neither
  // object nor array.
  const char* cases[] = {
      R"({"target_key": "npm"})",                                                  // not an array
      R"([{"target_key": "npm", "display_name": ".npm", "path": "/p"}])",          // missing field
      R"([{"target_key": "npm", "display_name": ".npm", "path": "/p", "bookmark": 7}])",
      R"([{"target_key": "npm", "target_key": "x", "display_name": ".npm", "path": "/p", "bookmark": "AAAA"}])",
      R"([["npm", ".npm", "/p"]])",                                                // three strings
      R"([["npm", ".npm", "/p", "AAAA", "x"]])",                                   // five strings
      R"([["npm", ".npm", "/p", 1]])",
      R"([] [])",                                                                  // trailing content
      R"([]x)",
      "[\"\xff\"]",                                                                // invalid UTF-8
      "",
      "[5]",
  };
  for (const char* text : cases) EXPECT_EQ(parse_grants(text), std::nullopt) << text;
  // A key repeated in a nested value of an unknown key is not a repeated field.
  EXPECT_TRUE(parse_grants(R"([{"target_key": "npm", "display_name": ".npm", "path": "/p",
      "bookmark": "AAAA", "x": {"a": 1, "a": 2}, "y": 1, "y": 2}])"));
}

class GrantFile : public ::testing::Test {
 protected:
  TempDir home;
  // HOME points at the temporary folder, so the grants file path falls inside it.
  ScopedEnv env{"HOME", home.str()};
  std::filesystem::path file = home / "Library/Application Support/folder-grants.json";
};

TEST_F(GrantFile, LivesDirectlyInApplicationSupport) {
  EXPECT_EQ(grants_file_path(), file.string());
}

TEST_F(GrantFile, LoadDropsMalformedBookmarksAndTreatsBadFilesAsEmpty) {
  EXPECT_TRUE(load_grants().empty());  // missing file
  // Only "Zm8=" passes. "abc" is 3 long, "ab-d" and "ab_d" use characters outside the alphabet,
  // and the empty bookmark is refused; the other four grants are dropped one by one.
  testing::write_file(file, R"([
    ["a", "a", "/a", "abc"],
    ["b", "b", "/b", "ab-d"],
    ["c", "c", "/c", "ab_d"],
    ["d", "d", "/d", ""],
    ["e", "e", "/e", "Zm8="]
  ])");
  auto grants = load_grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].target_key, "e");

  testing::write_file(file, "not json at all");
  EXPECT_TRUE(load_grants().empty());
  testing::write_file(file, "[]");
  EXPECT_TRUE(load_grants().empty());
}

TEST_F(GrantFile, SaveWritesPrettyJsonThatLoadsBack) {
  ASSERT_TRUE(save_grants({}));
  // An empty list is written as a bare "[]" with no newline.
  EXPECT_EQ(testing::read_file(file), "[]");

  const std::vector<Grant> grants = {kNpm, {"trash", "废纸篓", "/home/u/.Trash", "Zm8="}};
  ASSERT_TRUE(save_grants(grants));
  // Keys come in Grant order, each level indented two spaces, and the Chinese name appears
  // unescaped.
  EXPECT_EQ(testing::read_file(file),
            "[\n  {\n    \"target_key\": \"npm\",\n    \"display_name\": \".npm\",\n"
            "    \"path\": \"/home/u/.npm\",\n    \"bookmark\": \"AAAA\"\n  },\n"
            "  {\n    \"target_key\": \"trash\",\n    \"display_name\": \"废纸篓\",\n"
            "    \"path\": \"/home/u/.Trash\",\n    \"bookmark\": \"Zm8=\"\n  }\n]");
  EXPECT_EQ(load_grants(), grants);
}

TEST_F(GrantFile, SaveReportsItsTexts) {
  // The Library folder is a file: its subfolder cannot be made.
  testing::write_file(home / "Library", "");
  auto failed = save_grants({kNpm});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("创建目录失败：")) << failed.error();
  EXPECT_NE(failed.error().find("(os error"), std::string::npos);

  std::filesystem::remove(home / "Library");
  // The file's name is taken by a folder: the write fails.
  std::filesystem::create_directories(file);
  failed = save_grants({kNpm});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("写入失败：")) << failed.error();

  // With no HOME and a password lookup that finds no home, grants_file_path has nothing, which
  // gives the fixed text.
  ScopedEnv no_home("HOME", std::nullopt);
  set_password_home_lookup_for_tests([](unsigned) { return std::nullopt; });
  failed = save_grants({kNpm});
  set_password_home_lookup_for_tests({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "拿不到应用数据目录");
}

// Names in the grant file's folder other than the file itself (left-over temporary files).
std::vector<std::string> strays(const std::filesystem::path& file) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    if (e.path() != file) names.push_back(e.path().filename().string());
  }
  return names;
}

TEST_F(GrantFile, AWriteThatFailsHalfwayKeepsThePreviousGrants) {
  const std::vector<Grant> before = {kNpm};
  ASSERT_TRUE(save_grants(before));
  const std::string old_text = testing::read_file(file);

  // A file-size limit makes the write stop after a few bytes, as a full disk would.
  auto* previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = save_grants({kNpm, {"cargo", ".cargo", "/home/u/.cargo", "BBBB"}});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("写入失败：")) << failed.error();
  // The old file is untouched and loads as before, and fail removed the partial temporary file.
  EXPECT_EQ(testing::read_file(file), old_text);
  EXPECT_EQ(load_grants(), before);
  EXPECT_TRUE(strays(file).empty());

  // A rename that cannot replace the file (a folder took its name) leaves no temporary file.
  std::filesystem::remove(file);
  // A non-empty folder now holds the file's name, so the rename fails after a full write.
  std::filesystem::create_directories(file / "x");
  EXPECT_FALSE(save_grants(before));
  EXPECT_TRUE(strays(file).empty());
}

TEST_F(GrantFile, SavedFileHasTheUsualModeAndReadersNeverSeeAPartialList) {
  // With umask 022, the 0666 open mode becomes 0644.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(save_grants({kNpm}));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::vector<Grant> many;
  for (int i = 0; i < 200; ++i) many.push_back({"k" + std::to_string(i), "n", "/p", "AAAA"});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Odd passes save the 200 grants and even passes the single grant, so a load that sees any
    // other count, empty included, read a partial or missing file.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(save_grants(i % 2 ? many : std::vector<Grant>{kNpm}));
    done = true;
  });
  int short_reads = 0;
  while (!done) {
    const auto size = load_grants().size();
    if (size != 1 && size != many.size()) ++short_reads;
  }
  writer.join();
  EXPECT_EQ(short_reads, 0);
}

TEST_F(GrantFile, ConcurrentUpdatesInOneProcessLoseNoGrant) {
  std::vector<std::thread> threads;
  // Eight threads each add ten distinct keys through update_grants; the lock lets every load see
  // all earlier saves, so all 80 remain.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        const std::string key = fmt::format("t{}-{}", t, i);
        auto saved = update_grants([&](std::vector<Grant>& grants) {
          grants.push_back({key, key, "/p", "AAAA"});
        });
        ASSERT_TRUE(saved) << saved.error();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(load_grants().size(), 80u);
}

}  // namespace
}  // namespace tidora
