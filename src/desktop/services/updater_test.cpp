/*
 * Tests the updater's pure helpers (version order, trusted-comment matching, manifest parsing, the
 * built-in key), then its network behaviour against a local HTTPS server. The lazy-loading test
 * runs in a fresh process and inspects which libraries are mapped. The UpdaterServer fixture
 * starts one Python server per suite, which serves <dir>/www, writes its port, its certificate
 * authority and a request log into the same directory, and slows a file down when a ".trickle"
 * file sits beside it. Each test publishes a manifest and package, runs check and
 * download_and_install, and then inspects the program file, the install directory, the progress
 * events or the request log.
 */
#include "desktop/services/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/base64.h"
#include "core/json.h"
#include "desktop/app_config.h"
#include "desktop/services/minisign.h"
#include "desktop/services/service_router.h"
#include "support/fresh_process.h"
#include "support/minisign_signer.h"
#include "support/reaped_child.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::MinisignSigner;
using testing::ReapedChild;
using testing::TempDir;
using testing::write_file;

// The cases cover the semantic-versioning rules: a pre-release ranks below its release, numeric
// identifiers compare as numbers (alpha.2 < alpha.10), a word outranks a number (alpha > 1), more
// fields win when the rest are equal (rc.1 > rc), and build metadata is ignored. Missing parts,
// non-digits, an empty string and a bare trailing "-" give no order.
TEST(UpdateVersions, SemanticOrder) {
  struct Case {
    std::string a, b;
    std::optional<int> order;
  };
  const Case cases[] = {
      {"1.0.1", "1.0.1", 0},         {"1.0.2", "1.0.1", 1},        {"1.0.0", "1.0.1", -1},
      {"1.10.0", "1.9.9", 1},        {"v2.0.0", "1.0.1", 1},       {"1.0.1-beta", "1.0.1", -1},
      {"1.0.1-alpha.2", "1.0.1-alpha.10", -1},                      {"1.0.1-alpha", "1.0.1-1", 1},
      {"1.0.1-rc.1", "1.0.1-rc", 1}, {"1.0.1+build.5", "1.0.1", 0}, {"1.0", "1.0.1", std::nullopt},
      {"1.0.x", "1.0.1", std::nullopt},                             {"", "1.0.1", std::nullopt},
      {"1.0.1-", "1.0.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.order);
  }
}

TEST(UpdateRelease, TheTrustedCommentMustNameTheOfferedVersion) {
  struct Case {
    std::string comment, version;
    bool names;
  };
  const Case cases[] = {
      {"timestamp:1700000000\tfile:Tidora_1.0.2_linux-x86_64.tar.gz", "1.0.2", true},
      {"timestamp:1700000000\tfile:Tidora_1.0.2_linux-x86_64.tar.gz\thashed", "v1.0.2", true},
      {"timestamp:1700000000\tfile:tidora-v1.0.2.tar.gz", "1.0.2", true},
      {"timestamp:1700000000\tversion:1.0.2", "1.0.2", true},
      {"Tidora 1.0.2-rc.1 for linux", "1.0.2-rc.1", true},
      {"file:Tidora_1.0.0_linux-x86_64.tar.gz\tnote:replaces 1.0.2.", "1.0.2", true},
      // Another release, or one that merely contains the text of the offered version.
      {"timestamp:1700000000\tfile:Tidora_1.0.0_linux-x86_64.tar.gz", "1.0.2", false},
      {"timestamp:1700000000\tfile:Tidora_1.0.0_linux-x86_64.tar.gz", "9.9.9", false},
      {"timestamp:1700000000\tfile:package", "1.0.2", false},
      {"file:Tidora_11.0.2.tar.gz", "1.0.2", false},
      {"file:Tidora_1.0.20.tar.gz", "1.0.2", false},
      {"file:Tidora_1.0.2.1.tar.gz", "1.0.2", false},
      {"file:Tidora_1.0.2-rc.1_x64.tar.gz", "1.0.2", false},
      {"file:Tidora_1.0.2+build.7_x64.tar.gz", "1.0.2", false},
      {"file:Tidora_1.0.0-1.0.2_x64.tar.gz", "1.0.2", false},
      {"file:Tidora_1.0.2-rc.10_x64.tar.gz", "1.0.2-rc.1", false},
      {"file:Tidora_dev1.0.2.tar.gz", "1.0.2", false},
      {"file:Tidora_1.0.2.tar.gz", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment + " / " + c.version);
    EXPECT_EQ(trusted_comment_names_version(c.comment, c.version), c.names);
  }
}

TEST(UpdateManifest, OffersOnlyANewerVersionForThisPlatform) {
  const std::string sig64 = base64_encode("signature file");
  const std::string newer = R"({"version":"1.0.2","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z",
    "platforms":{"linux-x86_64":{"url":"https://example.invalid/p","signature":")" + sig64 + R"("}}})";
  const auto offered = parse_update_manifest(newer, "1.0.1", "linux-x86_64");
  ASSERT_TRUE(offered && *offered);
  // The page form leaves out url and signature, and currentVersion comes from the argument rather
  // than from the manifest.
  EXPECT_EQ(json_dump(update_info_json(**offered)),
            R"({"version":"1.0.2","currentVersion":"1.0.1","date":"2026-01-02T03:04:05Z","notes":"Fixes"})");
  EXPECT_EQ((*offered)->signature, "signature file");

  // An equal, older or pre-release-of-current version yields an empty result rather than an error,
  // even with an empty "platforms", so the platform is only looked up when a newer version is
  // offered.
  for (const char* version : {"1.0.1", "1.0.0", "0.9.9", "1.0.1-rc.1"}) {
    SCOPED_TRACE(version);
    const std::string text = R"({"version":")" + std::string(version) + R"(","platforms":{}})";
    const auto none = parse_update_manifest(text, "1.0.1", "linux-x86_64");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }

  // Errors: a manifest that is not an object, a version that is not semantic, a newer version with
  // no entry for this platform, and a signature that is not Base64.
  EXPECT_FALSE(parse_update_manifest("[1]", "1.0.1", "linux-x86_64"));
  EXPECT_FALSE(parse_update_manifest(R"({"version":"one"})", "1.0.1", "linux-x86_64"));
  EXPECT_FALSE(parse_update_manifest(newer, "1.0.1", "linux-aarch64"));
  EXPECT_FALSE(parse_update_manifest(
      R"({"version":"1.0.2","platforms":{"linux-x86_64":{"url":"https://x/p","signature":"@@"}}})",
      "1.0.1", "linux-x86_64"));
}

TEST(UpdateKey, TheBuiltInKeyIsAMinisignKey) {
  // The configured key is stored as Base64 of the whole public-key file, so it must decode before
  // minisign can parse it.
  const std::optional<std::string> file = base64_decode(app_config().updater.pubkey);
  ASSERT_TRUE(file);
  EXPECT_TRUE(parse_minisign_public_key(*file));
}

// What the first check does to the process. Empty when all is well.
std::string lazy_loading_problem() {
  // Each step returns its own text, so the fresh-process helper can report the first one that
  // failed; an empty string means every step held.
  if (testing::is_mapped("libcurl")) return "the HTTPS library was loaded with the program";
  UpdaterOptions options;
  options.endpoints = {"https://127.0.0.1:1/Tidora/updates/latest.json"};  // nothing listens there
  options.current_version = "1.0.1";
  options.platform = "linux-x86_64";
  const Updater updater(options);
  UpdaterOptions missing = options;
  missing.curl_library = "libtidora-no-such-curl.so.4";
  const auto refused = Updater(missing).check();
  if (refused || refused.error().message.find("libtidora-no-such-curl.so.4 cannot be loaded") == std::string::npos) {
    return "a missing library was not named: " + (refused ? std::string("no error") : refused.error().message);
  }
  if (testing::is_mapped("libcurl")) return "the HTTPS library was loaded before any check ran";
  const auto checked = updater.check();
  // Port 1 refuses the connection, so the check fails; an error starting "download of" shows it
  // got as far as a request, which needs the library loaded.
  if (checked || !checked.error().message.starts_with("download of https://127.0.0.1:1/")) {
    return "the check did not try the address: " + (checked ? std::string("no error") : checked.error().message);
  }
  if (!testing::is_mapped("libcurl")) return "the check ran without the HTTPS library";
  return "";
}

// In a fresh process: another test's check would have loaded the library already.
TEST(UpdaterLibrary, LoadedByTheFirstCheckAndNamedWhenMissing) {
  // Any earlier check in this process would already have mapped libcurl and made the first step
  // fail.
  testing::expect_nothing_wrong_in_fresh_process(lazy_loading_problem);
}


class UpdaterServer : public ::testing::Test {
 protected:
  // One server serves every test in the suite; only the files under www change between tests.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    fs::create_directories(*dir_ / "www");
    // A certificate authority and a server certificate for 127.0.0.1, then <dir>/www over
    // HTTPS on a free port, which it writes to <dir>/port.
    server_ = new ReapedChild(
        {"/usr/bin/python3", std::string(TIDORA_SOURCE_DIR) + "/tests/support/update_server.py", dir_->str()});
    // Certificate generation and start-up take a moment; give up after a generous while.
    for (int i = 0; i < 600 && !fs::exists(*dir_ / "port"); ++i) {
      // 600 waits of 50 ms give the server up to 30 seconds to write its port.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // When the port never appears, port_ stays empty and SetUp fails each test with a clear
    // message instead of the whole suite aborting here.
    if (fs::exists(*dir_ / "port")) port_ = testing::read_file(*dir_ / "port");
  }
  static void TearDownTestSuite() {
    // The server is deleted before the directory it serves from.
    delete server_;
    delete dir_;
  }

  // Every test gets its own install directory holding an executable "old program", so a refused
  // update can be checked byte for byte and a successful one for its kept 0755 mode.
  void SetUp() override {
    ASSERT_FALSE(port_.empty()) << "the test HTTPS server did not start";
    install_dir_ = std::make_unique<TempDir>();
    program_ = install_dir_->path() / "Tidora";
    write_file(program_, "old program");
    ::chmod(program_.c_str(), 0755);
  }

  static std::string url(const std::string& path) { return "https://127.0.0.1:" + port_ + "/" + path; }

  // With trust_test_ca false, test_ca_file stays empty and the system's authorities apply, which
  // do not know the test CA; ManifestOnlyOverCheckedHttps relies on this.
  UpdaterOptions options(bool trust_test_ca = true) const {
    UpdaterOptions o;
    o.endpoints = {url("Tidora/updates/latest.json")};
    o.pubkey = base64_encode(signer_.public_key_file());
    o.current_version = "1.0.1";
    o.platform = "linux-x86_64";
    o.install_path = program_;
    if (trust_test_ca) o.test_ca_file = (*dir_ / "ca.pem").string();
    return o;
  }

  // Publishes a package and a manifest for it.
  void publish(const std::string& version, const std::string& package, const std::string& signature,
               const std::string& package_url) const {
    // The package always goes to the same path, whatever package_url says, and each call
    // overwrites the previous package and manifest.
    write_file(*dir_ / "www/pkg/Tidora.bin", package);
    const Json manifest = {
        {"version", version},
        {"notes", "Notes"},
        {"pub_date", "2026-01-02T03:04:05Z"},
        {"platforms", {{"linux-x86_64", {{"url", package_url}, {"signature", base64_encode(signature)}}}}}};
    write_file(*dir_ / "www/Tidora/updates/latest.json", json_dump(manifest));
  }

  // A signature as the release process makes it: its trusted comment names the published file.
  std::string release_signature(const std::string& package, const std::string& version) const {
    // Only the trusted comment depends on the version, so this can sign any bytes as if they were
    // release 1.0.0; AnOlderSignedReleaseCannotPassForTheOneOffered does that.
    return signer_.sign(package, true, "timestamp:1700000000\tfile:Tidora_" + version + "_linux-x86_64.tar.gz");
  }

  // A listing with only "Tidora" shows that no temporary or backup file was left beside the
  // program.
  std::vector<std::string> install_dir_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(install_dir_->path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Suite-wide state is static, set in SetUpTestSuite; the members below are rebuilt for each
  // test.
  static inline TempDir* dir_ = nullptr;
  static inline ReapedChild* server_ = nullptr;
  static inline std::string port_;
  // Its public key goes into options(), so only its signatures count as ours.
  MinisignSigner signer_;
  std::unique_ptr<TempDir> install_dir_;
  fs::path program_;
};

TEST_F(UpdaterServer, ChecksDownloadsVerifiesAndReplacesTheProgram) {
  // 200000 bytes, with contentLength taken from the server's response: the progress chunks between
  // "started" and "finished" must add up to exactly this size.
  const std::string package(200000, 'p');
  publish("1.0.2", package, release_signature(package, "1.0.2"), url("pkg/Tidora.bin"));
  const Updater updater(options());
  const auto update = updater.check();
  ASSERT_TRUE(update) << update.error().message;
  ASSERT_TRUE(*update);
  EXPECT_EQ((*update)->version, "1.0.2");

  std::vector<Json> events;
  const auto installed = updater.download_and_install(**update, [&](const Json& e) { events.push_back(e); });
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(testing::read_file(program_), package);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"Tidora"});

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(json_dump(events.front()), R"({"kind":"started","contentLength":200000})");
  EXPECT_EQ(json_dump(events.back()), R"({"kind":"finished"})");
  std::size_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["kind"], "progress");
    received += events[i]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, package.size());
}

TEST_F(UpdaterServer, RefusedUpdatesReplaceNothing) {
  const std::string package = "new program";
  MinisignSigner stranger;
  struct Case {
    std::string name;
    std::string version;
    std::string signature;
    std::string package_url;
    std::string error;
  };
  // Each case fails at a different stage: the key, the bytes, or the package address. The manifest
  // itself is still served over HTTPS, so check succeeds and only download_and_install refuses.
  const Case cases[] = {
      {"signed by another key", "1.0.2", stranger.sign(package), url("pkg/Tidora.bin"),
       "the update was not installed: the signature was made with another key"},
      {"signature of other bytes", "1.0.2", release_signature("other bytes", "1.0.2"), url("pkg/Tidora.bin"),
       "the update was not installed: the signature does not match the package"},
      {"plain HTTP package", "1.0.2", release_signature(package, "1.0.2"),
       "http://127.0.0.1:" + port_ + "/pkg/Tidora.bin", "refusing a non-HTTPS address: http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.version, package, c.signature, c.package_url);
    const Updater updater(options());
    const auto update = updater.check();
    ASSERT_TRUE(update && *update);
    const auto installed = updater.download_and_install(**update, [](const Json&) {});
    ASSERT_FALSE(installed);
    // Only the start of the message is compared, since the HTTP case ends with the port and path.
    EXPECT_EQ(installed.error().message.substr(0, c.error.size()), c.error);
    EXPECT_EQ(testing::read_file(program_), "old program");
    EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"Tidora"});
  }

  {
    SCOPED_TRACE("started as the command line");
    publish("1.0.2", package, release_signature(package, "1.0.2"), url("pkg/Tidora.bin"));
    UpdaterOptions no_target = options();
    // An empty install path is the command-line case, where nothing may be replaced even with a
    // valid, newer, signed package.
    no_target.install_path.clear();
    const Updater updater(no_target);
    const auto update = updater.check();
    ASSERT_TRUE(update && *update);
    const auto installed = updater.download_and_install(**update, [](const Json&) {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "updates are installed by the desktop program only");
    EXPECT_EQ(testing::read_file(program_), "old program");
  }

  // An older or equal version is no update, and is refused even when asked for directly.
  for (const char* version : {"1.0.0", "1.0.1"}) {
    SCOPED_TRACE(version);
    publish(version, package, signer_.sign(package), url("pkg/Tidora.bin"));
    const Updater updater(options());
    const auto update = updater.check();
    ASSERT_TRUE(update) << update.error().message;
    EXPECT_FALSE(*update);
    // Built by hand, so download_and_install is asked directly for a version that check declined
    // to offer.
    UpdateInfo forced{version, "1.0.1", std::nullopt, std::nullopt, url("pkg/Tidora.bin"), signer_.sign(package)};
    const auto installed = updater.download_and_install(forced, [](const Json&) {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, std::string("refusing to install version ") + version + " over 1.0.1");
    EXPECT_EQ(testing::read_file(program_), "old program");
  }
}

TEST_F(UpdaterServer, AnOlderSignedReleaseCannotPassForTheOneOffered) {
  const std::string old_package = "program 1.0.0";
  for (const char* offered : {"1.0.2", "9.9.9"}) {
    SCOPED_TRACE(offered);
    // The log is cleared on each pass, so it holds only this pass's requests.
    fs::remove(*dir_ / "requests.log");
    publish(offered, old_package, release_signature(old_package, "1.0.0"), url("pkg/Tidora.bin"));
    const Updater updater(options());
    const auto update = updater.check();
    ASSERT_TRUE(update && *update);
    std::vector<Json> events;
    const auto installed = updater.download_and_install(**update, [&](const Json& e) { events.push_back(e); });
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().code, codes::kUpdateOtherRelease) << installed.error().message;
    EXPECT_EQ(testing::read_file(program_), "old program");
    EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"Tidora"});
    // Refused on the signature alone: the package was never asked for.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(testing::read_file(*dir_ / "requests.log"), "/Tidora/updates/latest.json\n");
  }
}

TEST_F(UpdaterServer, SlowServersEndWithinTheirBounds) {
  // Bounds of seconds, wide enough for a busy machine to connect within.
  UpdaterOptions quick = options();
  // The manifest bound is 2 s. The package deadline appears to be the base plus the declared
  // length at the given rate, e.g. 3 s + 4194304 / 1048576 s = 7 s, which matches the second
  // case's message.
  quick.bounds.manifest_deadline = std::chrono::seconds(2);
  quick.bounds.package_floor_window = std::chrono::seconds(2);
  quick.bounds.package_deadline_base = std::chrono::seconds(3);
  quick.bounds.package_deadline_bytes_per_second = 1 << 20;
  const std::string package = "new program";
  publish("1.0.2", package, release_signature(package, "1.0.2"), url("pkg/Tidora.bin"));
  // Checked with the default bounds and no trickle, so the later download cases start from a real
  // offer.
  const auto offered = Updater(options()).check();
  ASSERT_TRUE(offered && *offered);

  const fs::path manifest_trickle = *dir_ / "www/Tidora/updates/latest.json.trickle";
  // The trickle never ends, so only the 2 s deadline can stop the check.
  write_file(manifest_trickle, "2 -");  // spaces, two a second, for ever
  const auto check = Updater(quick).check();
  fs::remove(manifest_trickle);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().code, codes::kUpdateTooSlow);
  EXPECT_NE(check.error().message.find("did not arrive within 2 s"), std::string::npos) << check.error().message;
  // The next check runs as usual.
  const auto again = Updater(quick).check();
  ASSERT_TRUE(again && *again) << (again ? "no update" : again.error().message);

  struct Case {
    std::string name;
    std::string trickle;  // rate and declared length
    std::string error;
    bool read;  // whether any of the body was taken
  };
  const Case cases[] = {
      {"under the speed floor", "200 1048576", "came slower than 1024 bytes a second over 2 s", true},
      {"above the floor, past the deadline", "8192 4194304", "did not arrive within 7 s", true},
      {"declared larger than allowed", "1000 600000000", "the download is larger than allowed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(*dir_ / "www/pkg/Tidora.bin.trickle", c.trickle);
    std::vector<Json> events;
    const auto installed = Updater(quick).download_and_install(**offered, [&](const Json& e) { events.push_back(e); });
    fs::remove(*dir_ / "www/pkg/Tidora.bin.trickle");
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message.find(c.error), std::string::npos) << installed.error().message;
    // Only a transfer that began counts as too slow; the size refusal is a plain internal error
    // with no events.
    EXPECT_EQ(installed.error().code, c.read ? codes::kUpdateTooSlow : codes::kInternal);
    EXPECT_EQ(!events.empty(), c.read);
    EXPECT_EQ(testing::read_file(program_), "old program");
  }
}

TEST_F(UpdaterServer, AFailedCheckForgetsTheUpdateFound) {
  const std::string package = "new program";
  publish("1.0.2", package, release_signature(package, "1.0.2"), url("pkg/Tidora.bin"));
  UpdaterOptions quick = options();
  // A 5 s deadline lets the trickled check below fail without a long wait.
  quick.bounds.manifest_deadline = std::chrono::seconds(5);
  PlatformServices services;
  services.updater = std::make_shared<Updater>(quick);
  // The job runs inline, so each router call has filled in its reply by the time call returns.
  services.run_blocking = [](std::move_only_function<void()> job) { job(); };
  const auto router = make_service_router(app_config(), {ShellService::Updater}, services);
  const auto call = [&](const std::string& command, const Json& args) {
    Reply reply;
    router->call(PageCall{command, "main", std::make_shared<const Json>(args), [&](Reply r) { reply = std::move(r); }},
                 [](std::int64_t, const Json&) {});
    return reply;
  };

  EXPECT_EQ(call("plugin:updater|check", Json::object()).kind, Reply::Kind::Ok);
  write_file(*dir_ / "www/Tidora/updates/latest.json.trickle", "2 -");
  const Reply failed = call("plugin:updater|check", Json::object());
  EXPECT_EQ(failed.kind, Reply::Kind::RejectError);  // with a code the page has words for
  // The page sees the error's code, "update_too_slow", and not just its message.
  EXPECT_EQ(Json::parse(failed.body)["code"], "update_too_slow") << failed.body;
  // Installing now looks again, and the manifest still trickles: nothing is installed.
  const Reply install = call("plugin:updater|download_and_install", Json{{"onEvent", 1}});
  fs::remove(*dir_ / "www/Tidora/updates/latest.json.trickle");
  EXPECT_NE(install.kind, Reply::Kind::Ok);
  EXPECT_EQ(testing::read_file(program_), "old program");
}

TEST_F(UpdaterServer, ManifestOnlyOverCheckedHttps) {
  publish("1.0.2", "x", signer_.sign("x"), url("pkg/Tidora.bin"));
  // A server whose certificate authority the system does not trust is refused.
  const auto untrusted = Updater(options(false)).check();
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos) << untrusted.error().message;

  UpdaterOptions plain = options();
  plain.endpoints = {"http://127.0.0.1:" + port_ + "/Tidora/updates/latest.json"};
  // A plain-HTTP endpoint is refused with an exact message naming the address, so the check
  // reports no other failure.
  const auto refused = Updater(plain).check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refusing a non-HTTPS address: " + plain.endpoints[0]);
}

}  // namespace
}  // namespace tidora
