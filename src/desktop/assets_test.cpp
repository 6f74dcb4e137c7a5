/*
 * Checks the embedded page against the page build output on disk. Every file there must come back
 * byte for byte from the store, the stored path list must equal the sorted disk list, and the
 * stored total must be smaller than the files' total. It also checks that the index page loads
 * scripts only from /assets/ with no inline code, and that content types, misses and damaged
 * records behave as the store promises.
 */
#include "desktop/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace tidora {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Assets, EveryFileOfThePageBuildComesBackByteForByte) {
  const fs::path dist = fs::path(TIDORA_BINARY_DIR) / "ui-dist";
  ASSERT_TRUE(fs::exists(dist / "index.html")) << dist;
  const AssetStore& store = AssetStore::embedded();

  std::vector<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    // Disk paths become store paths: relative to the output folder, with forward slashes and a
    // leading "/", so assets/a.js gives "/assets/a.js".
    const std::string path = "/" + entry.path().lexically_relative(dist).generic_string();
    on_disk.push_back(path);
    const auto asset = store.get(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->bytes, read_bytes(entry.path())) << path;
  }
  std::sort(on_disk.begin(), on_disk.end());
  const auto stored = store.paths();
  // The store's list is compared with the sorted disk list, so the embedded table must hold its
  // files in that sorted order and no file beyond them.
  EXPECT_EQ(std::vector<std::string>(stored.begin(), stored.end()), on_disk);
  std::size_t total = 0;
  for (const auto& path : on_disk) total += fs::file_size(dist / path.substr(1));
  EXPECT_LT(store.stored_size(), total);  // compressed, not merely copied
}

TEST(Assets, IndexPageLoadsItsScriptsByAddressOnly) {
  const auto index = AssetStore::embedded().get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_EQ(AssetStore::embedded().get("/")->bytes, index->bytes);
  const std::string& html = index->bytes;
  EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Tidora</title>"), std::string::npos);
  EXPECT_NE(html.find("id=\"root\""), std::string::npos);
  // The policy admits no inline script, so the page must have none.
  const std::regex script_tag("<script\\b([^>]*)>([\\s\\S]*?)</script>", std::regex::icase);
  int scripts = 0;
  // The lazy [\s\S]*? body stops at the first closing tag and spans line breaks; group 1 holds the
  // tag's attributes and group 2 its body, which must be empty.
  for (std::sregex_iterator it(html.begin(), html.end(), script_tag), end; it != end; ++it) {
    ++scripts;
    EXPECT_NE((*it)[1].str().find("src=\"/assets/"), std::string::npos) << it->str();
    EXPECT_EQ((*it)[2].str(), "") << it->str();
  }
  EXPECT_GE(scripts, 1);
  EXPECT_EQ(html.find("onload="), std::string::npos);
  EXPECT_EQ(html.find("onerror="), std::string::npos);
  // Everything the page names under /assets/ is stored.
  const std::regex asset_ref("(?:src|href)=\"(/assets/[^\"]+)\"");
  for (std::sregex_iterator it(html.begin(), html.end(), asset_ref), end; it != end; ++it) {
    EXPECT_TRUE(AssetStore::embedded().get((*it)[1].str())) << (*it)[1].str();
  }
}

TEST(Assets, ContentTypesAndMisses) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},          {"/assets/index-C56HXVZE.js", "text/javascript"},
      {"/assets/index-BUFaNVN-.css", "text/css"}, {"/assets/logo.svg", "image/svg+xml"},
      {"/assets/font.woff2", "font/woff2"},  {"/assets/x.png", "image/png"},
      {"/assets/.js", "application/octet-stream"}, {"/LICENSE", "application/octet-stream"},
      {"/assets/data.json", "application/json"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;

  const AssetStore& store = AssetStore::embedded();
  EXPECT_FALSE(store.get("/missing.html"));
  EXPECT_FALSE(store.get("index.html"));  // paths are absolute
  // Lookups are exact string matches, so a path with ".." never resolves to another file.
  EXPECT_FALSE(store.get("/assets/../index.html"));

  // Stored bytes that do not decompress to the recorded size are never served.
  static constexpr unsigned char kJunk[] = {1, 2, 3, 4};
  // The first record's arbitrary bytes must not yield a four-byte file. The second reuses real
  // compressed bytes but claims one byte more than they decode to, so decoded differs from the
  // recorded size.
  const EmbeddedFile files[] = {{"/junk.html", kJunk, 4},
                                {"/short.html", embedded_page_files()[0].brotli,
                                 embedded_page_files()[0].size + 1}};
  const AssetStore broken(files);
  EXPECT_FALSE(broken.get("/junk.html"));
  EXPECT_FALSE(broken.get("/short.html"));
}

}  // namespace
}  // namespace tidora
