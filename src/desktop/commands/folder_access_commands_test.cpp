/*
 * Tests the folder-access commands in a temporary home. A fake main thread and a scripted picker
 * take the shell's place, and the password-database lookup points at the same temporary home.
 * Grants are read back from the JSON file that the commands save under that home. The cases cover
 * where the picker opens, how repeated grants and revokes rewrite the file, which error code each
 * failure carries, the fixed six-row listing, the container check for a redirected home, the
 * listing probes behind the full-disk-access status, and the argument readers of both commands.
 */
#include "desktop/commands/folder_access_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/home.h"
#include "core/json.h"
#include "desktop/commands/command_args.h"
#include "platform/folder_access.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Runs each job on a thread of its own, as the shell's main thread would while the caller
// waits; or drops it unrun; or refuses to queue it.
class FakeMainThread final : public MainThread {
 public:
  // Run gives each job a new thread, so the grant call can block waiting for it. Drop destroys the
  // job unrun, which the grant reports as a closed channel. Refuse fails the post itself, so the
  // picker is never reached.
  enum class Mode { Run, Drop, Refuse };
  explicit FakeMainThread(Mode mode = Mode::Run) : mode_(mode) {}
  // Joins every job thread before the fake is destroyed; a std::thread still joinable at
  // destruction would call std::terminate.
  ~FakeMainThread() override {
    for (auto& t : threads_) t.join();
  }
  std::expected<void, std::string> post(Job job) override {
    switch (mode_) {
      case Mode::Refuse:
        return std::unexpected(std::string("event loop has ended"));
      case Mode::Drop:
        return {};  // `job` is destroyed here without running
      case Mode::Run:
        // The job is moved into the thread's lambda; mutable lets the moved copy be called through
        // a non-const reference.
        threads_.emplace_back([job = std::move(job)]() mutable { job(); });
        return {};
    }
    // Only reached if mode_ held a value outside the three enumerators; it keeps every path
    // returning a value.
    return {};
  }

 private:
  Mode mode_;
  std::vector<std::thread> threads_;
};

// Records each prompt and start folder in call order and returns the preset answer every time;
// std::nullopt acts as a cancel.
class FakePicker final : public FolderPicker {
 public:
  std::optional<std::string> choose_folder(const std::string& prompt,
                                           const std::optional<std::string>& start) override {
    prompts.push_back(prompt);
    starts.push_back(start);
    return answer;
  }
  std::optional<std::string> answer;
  std::vector<std::string> prompts;
  std::vector<std::optional<std::string>> starts;
};

class FolderAccess : public ::testing::Test {
 protected:
  // The lookup reads `real` through `this` at each call, so a test can later set `real` to nullopt
  // to model a missing password entry. The destructor passes nullptr to restore the default
  // lookup.
  FolderAccess() {
    set_password_home_lookup_for_tests([this](unsigned) { return real; });
  }
  ~FolderAccess() override { set_password_home_lookup_for_tests(nullptr); }

  // Creates home/rel with its parents and returns the path, so a folder given as the picker's
  // answer exists when it is bookmarked.
  std::string dir(const std::string& rel) {
    fs::create_directories(home / rel);
    return (home / rel).string();
  }
  // Presets the picker's answer, then runs the real command with this fixture's main thread and
  // picker.
  Result<bool> grant(const std::string& key, std::optional<std::string> answer) {
    picker.answer = std::move(answer);
    return grant_folder_access(key, "选择目录", main_thread, picker);
  }

  // Declared first: the members below are initialised in declaration order and build their values
  // from home.str().
  TempDir home;
  ScopedEnv env{"HOME", home.str()};
  // With both XDG variables unset, the cache root and the Trash fall back to their defaults below
  // the temporary home.
  ScopedEnv cache_env{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv data_env{"XDG_DATA_HOME", std::nullopt};
  std::optional<std::string> real = home.str();
  // Where the grants are saved below the home; tests write to it directly to seed odd or broken
  // content.
  fs::path file = home / "Library/Application Support/folder-grants.json";
  FakeMainThread main_thread;
  FakePicker picker;
};

// ~/.npm is missing, so the picker gets no start folder. ~/.cargo exists, so it opens there. An
// unknown key opens at the home folder. The grants stay in the order they were made.
TEST_F(FolderAccess, PickerStartsAtTheTargetFolderOnlyWhenItExists) {
  dir(".cargo");
  ASSERT_EQ(grant("npm", dir("picked-npm")), true);  // ~/.npm is missing
  ASSERT_EQ(grant("cargo", dir("picked-cargo")), true);
  ASSERT_EQ(grant("custom_key", dir("picked-custom")), true);  // unknown: the home folder
  EXPECT_EQ(picker.starts, (std::vector<std::optional<std::string>>{
                               std::nullopt, (home / ".cargo").string(), home.str()}));
  EXPECT_EQ(picker.prompts[0], "选择目录");

  const auto grants = load_grants();
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_EQ(grants[0].target_key, "npm");
  EXPECT_EQ(grants[0].display_name, "picked-npm");
  EXPECT_EQ(grants[0].path, (home / "picked-npm").string());
  EXPECT_EQ(grants[2].target_key, "custom_key");
  // The stored bookmark gives access to the chosen folder.
  auto access = resolve_bookmark(grants[0].bookmark);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->path(), (home / "picked-npm").string());
}

TEST_F(FolderAccess, TheTrashTargetIsTheUsersTrash) {
  dir(".local/share/Trash");
  ASSERT_EQ(grant("trash", dir("picked")), true);
  EXPECT_EQ(picker.starts.back(), (home / ".local/share/Trash").string());
  EXPECT_EQ(list_folder_access().back().relative_path, ".local/share/Trash");

  // Elsewhere than below the home folder, the target names the folder itself.
  TempDir data;
  fs::create_directories(data / "Trash");
  ScopedEnv xdg("XDG_DATA_HOME", data.str());
  EXPECT_EQ(list_folder_access().back().relative_path, (data / "Trash").string());
  ASSERT_EQ(grant("trash", dir("picked")), true);
  EXPECT_EQ(picker.starts.back(), (data / "Trash").string());
}

// Re-granting npm drops its earlier grant and appends the new one, so cargo moves from index 1 to
// index 0.
TEST_F(FolderAccess, GrantingTwiceKeepsOneGrantTheNewerAtTheEnd) {
  ASSERT_EQ(grant("npm", dir("first")), true);
  ASSERT_EQ(grant("cargo", dir("cargo-here")), true);
  ASSERT_EQ(grant("npm", dir("second/")), true);
  const auto grants = load_grants();
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].target_key, "cargo");
  EXPECT_EQ(grants[1].target_key, "npm");
  EXPECT_EQ(grants[1].display_name, "second");  // a trailing slash is no component

  // The root has no last component: the grant is named after its key.
  ASSERT_EQ(grant("trash", "/"), true);
  EXPECT_EQ(load_grants().back().display_name, "trash");
}

// Cancelling writes nothing. With no file, none is created. With odd content, the bytes are
// compared to show the file was not rewritten.
TEST_F(FolderAccess, CancellingRepliesFalseAndLeavesTheFileAlone) {
  EXPECT_EQ(grant("npm", std::nullopt), false);
  EXPECT_FALSE(fs::exists(file));

  const std::string odd = "[ [\"x\", \"x\", \"/x\", \"AAAA\"] ]";
  testing::write_file(file, odd);
  EXPECT_EQ(grant("npm", std::nullopt), false);
  EXPECT_EQ(testing::read_file(file), odd);
}

// Drop gives the panel-failed code with the closed-channel text. Refuse gives the same code with
// the post's own text, and the picker is never called, so prompts stays empty.
TEST_F(FolderAccess, PickerAndBookmarkFailuresCarryTheirTexts) {
  FakeMainThread dropped(FakeMainThread::Mode::Drop);
  auto failed = grant_folder_access("npm", "p", dropped, picker);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), user_error_new(codes::kFolderAccessPanelFailed,
                                           "文件选择框异常：receiving on a closed channel"));

  FakeMainThread refused(FakeMainThread::Mode::Refuse);
  failed = grant_folder_access("npm", "p", refused, picker);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), user_error_new(codes::kFolderAccessPanelFailed,
                                           "无法调度文件选择框：event loop has ended"));
  EXPECT_TRUE(picker.prompts.empty());

  // A picker that gives an empty path, or a folder that vanished before it could be bookmarked.
  for (const std::string& answer : {std::string(), (home / "vanished").string()}) {
    failed = grant("npm", answer);
    ASSERT_FALSE(failed) << answer;
    EXPECT_EQ(failed.error(),
              user_error_new(codes::kFolderAccessBookmarkFailed, "无法为所选目录创建访问凭证"));
  }
  EXPECT_FALSE(fs::exists(file));
}

// A plain file named Library sits where the save needs a folder. Creating the folder fails, and
// the error keeps the save's message with no params.
TEST_F(FolderAccess, StoreFailureCarriesTheSaveText) {
  const std::string picked = dir("picked");
  testing::write_file(home / "Library", "a file where a folder belongs");
  auto failed = grant("npm", picked);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, codes::kFolderAccessStoreFailed);
  EXPECT_TRUE(failed.error().message.starts_with("创建目录失败：")) << failed.error().message;
  EXPECT_TRUE(failed.error().params.empty());

  // Revoke also rewrites the file, so it fails the same way even though nothing was granted.
  auto revoked = revoke_folder_access("npm");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().code, codes::kFolderAccessStoreFailed);
  EXPECT_TRUE(revoked.error().message.starts_with("创建目录失败："));
}

// The seeded file holds two cargo grants and an unknown key. The list still has exactly the six
// table rows, skips the unknown key, and takes the first cargo grant.
TEST_F(FolderAccess, ListHasSixRowsInTableOrderWhateverTheFileHolds) {
  testing::write_file(file, R"([
    ["cargo", "c1", "/first/cargo", "AAAA"],
    ["mystery", "m", "/m", "AAAA"],
    ["cargo", "c2", "/second/cargo", "AAAA"],
    ["user_logs", "l", "/logs", "AAAA"]
  ])");
  const auto rows = list_folder_access();
  ASSERT_EQ(rows.size(), 6u);
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(row.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"user_caches", "user_logs", "xcode", "npm", "cargo", "trash"}));
  EXPECT_EQ(rows[4].granted_path, "/first/cargo");  // the first grant of a key counts
  EXPECT_EQ(json_dump(folder_access_status_to_json(rows[0])),
            R"({"key":"user_caches","relativePath":"Library/Caches","reasonKey":"access.target.userCaches",)"
            R"("granted":false,"grantedPath":null})");
  EXPECT_EQ(json_dump(folder_access_list_to_json(rows)[4]),
            R"({"key":"cargo","relativePath":".cargo","reasonKey":"access.target.cargo",)"
            R"("granted":true,"grantedPath":"/first/cargo"})");
  EXPECT_TRUE(rows[1].granted);

  // An unparseable file gives the same six rows, each ungranted.
  testing::write_file(file, "not json");
  for (const auto& row : list_folder_access()) EXPECT_FALSE(row.granted) << row.key;
}

// With no file, or with garbage in it, revoke writes an empty array: unreadable content counts as
// no grants.
TEST_F(FolderAccess, RevokeRewritesTheFileEvenWithNothingToDrop) {
  ASSERT_TRUE(revoke_folder_access("npm"));
  EXPECT_EQ(testing::read_file(file), "[]");

  testing::write_file(file, "garbage");  // unreadable counts as no grants
  ASSERT_TRUE(revoke_folder_access("npm"));
  EXPECT_EQ(testing::read_file(file), "[]");

  // remove_grant drops both npm entries and keeps a and b in their order. What it returns matches
  // what is loaded back from the file.
  ASSERT_TRUE(save_grants({{"a", "a", "/a", "AAAA"}, {"npm", "n", "/n", "AAAA"}, {"b", "b", "/b", "AAAA"},
                           {"npm", "n2", "/n2", "AAAA"}}));
  auto remaining = remove_grant("npm");
  ASSERT_TRUE(remaining);
  ASSERT_EQ(remaining->size(), 2u);
  EXPECT_EQ((*remaining)[0].target_key, "a");
  EXPECT_EQ((*remaining)[1].target_key, "b");
  EXPECT_EQ(load_grants(), *remaining);
}

// Paths are compared component by component. Doubled slashes and "." are ignored. The same path is
// false. A third component equal to "Containers", or no third component at all, is false.
// "/Users/annex" shares the text prefix but not the component, and a relative path is false.
TEST(HomeInContainer, ComparesComponentByComponent) {
  const std::string real = "/Users/ann";
  struct Case {
    const char* home;
    bool expected;
  } cases[] = {
      {"/Users/ann/Library/Containers/com.example.app/Data", true},
      {"/Users/ann/Library/Containers/com.example.app", true},
      {"/Users/ann//Library/./Containers/x/", true},
      {"/Users/ann", false},
      {"/Users/ann/", false},  // the same path
      {"/Users/ann/Library/Containers/Containers", false},
      {"/Users/ann/Library/Containers", false},
      {"/Users/annex/Library/Containers/x/Data", false},  // not below the real home
      {"/Users/bob/Library/Containers/x/Data", false},
      {"Users/ann/Library/Containers/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(home_in_container(c.home, real), c.expected) << c.home;
}

TEST_F(FolderAccess, FdaStatusProbesTheUserCacheRootAndTheSystemFolders) {
  // Tests run as root, who lists anything: the probe answers for the folders it is asked about.
  std::vector<std::string> probed;
  std::set<std::string> denied;
  // Records each probed path and refuses the denied ones; otherwise it asks the real listing
  // check.
  const ListingProbe probe = [&](const std::string& path) {
    probed.push_back(path);
    return !denied.contains(path) && can_open_listing(path);
  };

  // A fresh home has no ~/.cache yet: its nearest existing parent, the home, is listed instead.
  EXPECT_EQ(get_fda_status(probe), (FdaStatus{true, true, false, "developer_id"}));
  EXPECT_EQ(probed, (std::vector<std::string>{home.str(), "/etc", "/var/cache", "/usr/share"}));
  EXPECT_EQ(get_fda_status(), (FdaStatus{true, true, false, "developer_id"}));
  EXPECT_EQ(json_dump(fda_status_to_json(get_fda_status(probe))),
            R"({"userCache":true,"systemDirs":true,"homeRedirected":false,"flavor":"developer_id"})");

  // A cache root that cannot be listed reads false; a denied system folder ends the probing.
  const std::string cache = dir(".cache");
  // Denying the cache root makes userCache false. Denying /var/cache stops the system probes
  // there, so /usr/share is never probed.
  denied = {cache, "/var/cache"};
  probed.clear();
  EXPECT_EQ(get_fda_status(probe), (FdaStatus{false, false, false, "developer_id"}));
  EXPECT_EQ(probed, (std::vector<std::string>{cache, "/etc", "/var/cache"}));

  // XDG_CACHE_HOME places the root; the password database's home, not HOME, places the default.
  {
    // The XDG root home/xdg/cache does not exist, so its nearest existing parent home/xdg is
    // probed.
    ScopedEnv xdg("XDG_CACHE_HOME", (home / "xdg/cache").string());
    dir("xdg");
    probed.clear();
    EXPECT_TRUE(get_fda_status(probe).user_cache);
    EXPECT_EQ(probed.front(), (home / "xdg").string());
  }
  {
    // HOME inside a container sets homeRedirected. The cache probed is still the one below the
    // password database's home.
    ScopedEnv contained("HOME", (home / "Library/Containers/com.example.app/Data").string());
    probed.clear();
    const auto status = get_fda_status(probe);
    EXPECT_TRUE(status.home_redirected);
    EXPECT_EQ(probed.front(), cache);
  }
  // With no password entry, the home counts as redirected and the user cache cannot be confirmed.
  real = std::nullopt;  // no entry in the password database
  const auto status = get_fda_status(probe);
  EXPECT_TRUE(status.home_redirected);
  EXPECT_FALSE(status.user_cache);
}

// A NUL in the prompt, a missing key, a number key and a null prompt are each refused, and each
// error names its argument and command. Extra keys are ignored. An array lacks targetKey, so it is
// refused too.
TEST(CommandArgs, RefusesMissingIllTypedAndNulTexts) {
  auto args = Json::parse(R"({"targetKey": "npm", "prompt": "选择\u0000目录"})");
  auto read = read_grant_folder_access_args(args);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("invalid args `prompt` for command `grant_folder_access`: "))
      << read.error();

  read = read_grant_folder_access_args(Json::parse(R"({"prompt": "p"})"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            "invalid args `targetKey` for command `grant_folder_access`: "
            "command grant_folder_access missing required key targetKey");

  read = read_grant_folder_access_args(Json::parse(R"({"targetKey": 5, "prompt": "p"})"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("invalid args `targetKey` for command `grant_folder_access`: "));
  read = read_grant_folder_access_args(Json::parse(R"({"targetKey": "npm", "prompt": null})"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("invalid args `prompt`"));

  read = read_grant_folder_access_args(Json::parse(R"({"targetKey": "npm", "prompt": "选择目录", "x": 1})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->target_key, "npm");
  EXPECT_EQ(read->prompt, "选择目录");

  EXPECT_EQ(read_revoke_folder_access_args(Json::parse(R"({"targetKey": "cargo"})")), "cargo");
  EXPECT_EQ(read_revoke_folder_access_args(Json::parse("[]")),
            std::unexpected(std::string("invalid args `targetKey` for command `revoke_folder_access`: "
                                        "command revoke_folder_access missing required key targetKey")));
}

}  // namespace
}  // namespace tidora
