/*
 * Tests the bundle helpers against real files in temporary folders. The areas covered are finding
 * the enclosing .app bundle, reading XML and binary Info.plist dictionaries, picking and scaling
 * an icns element, and turning a bundle's icon into a Base64 PNG. Fixtures are built with libplist
 * and the icns writer, then handed to the functions under test. The BundleIcon fixture points
 * TMPDIR at a folder of its own, so each test can count the "tidora_icon_" files the conversion
 * leaves there. The last tests plant fifos, device links, oversized files and links at predictable
 * names to check that such inputs fail quickly and change nothing.
 */
#include "engine/bundle_info.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "engine/icns.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// An Info.plist in XML or binary form with the given entries; numbers for values starting '#'.
void write_plist(const fs::path& path, const std::map<std::string, std::string>& entries, bool binary) {
  // Each entry goes into a fresh dictionary. A value such as "#42" becomes the unsigned integer
  // 42, read by strtoull from the character after '#', so tests can store a non-string value that
  // the reader must treat as absent.
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : entries) {
    plist_dict_set_item(dict, key.c_str(),
                        value.starts_with('#') ? plist_new_uint(std::strtoull(value.c_str() + 1, nullptr, 10))
                                               : plist_new_string(value.c_str()));
  }
  // libplist allocates the serialized bytes. They are copied as (data, length) because binary
  // output can hold NUL bytes, then released with std::free before the dictionary itself is freed.
  char* data = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(dict, &data, &length);
  } else {
    plist_to_xml(dict, &data, &length);
  }
  testing::write_file(path, std::string(data, length));
  std::free(data);
  plist_free(dict);
}

// Builds an opaque square by appending four bytes per pixel. For example, edge 32 gives 32 × 32 ×
// 4 = 4096 bytes.
RgbaImage solid(std::uint32_t edge, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaImage image{edge, edge, {}};
  for (std::uint32_t i = 0; i < edge * edge; ++i) image.rgba.insert(image.rgba.end(), {r, g, b, 255});
  return image;
}

// Only the top level of dir is scanned, and only names with the prefix of the icon conversion's
// temporary files are collected.
std::vector<std::string> icon_leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("tidora_icon_")) found.push_back(e.path().string());
  }
  return found;
}

TEST(EnclosingAppBundle, FindsTheInnermostBundleWithExactCase) {
  // The cases cover the innermost of two nested bundles, a trailing slash, a path with no bundle,
  // an upper-case ".APP" that must not match, and empty input.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/Applications/Foo.app/Contents/MacOS/Foo", "/Applications/Foo.app"},
      {"/Applications/Foo.app", "/Applications/Foo.app"},
      {"/Applications/Foo.app/", "/Applications/Foo.app"},
      {"/Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/x",
       "/Applications/Outer.app/Contents/Helpers/Inner.app"},
      {"/usr/bin/ssh", std::nullopt},
      {"/Applications/Foo.APP/Contents/MacOS/Foo", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(enclosing_app_bundle(path), expected) << path;
}

TEST(BundleInfo, ReadsXmlAndBinaryPlistsAndIgnoresNonStrings) {
  TempDir dir;
  for (bool binary : {false, true}) {
    const fs::path plist = dir / (binary ? "bin.plist" : "xml.plist");
    // The display name is only white space, including U+3000, so trimming leaves nothing. The
    // expected name then shows CFBundleName being used instead, while "#42" turns the identifier
    // into an integer.
    write_plist(plist,
                {{"CFBundleDisplayName", " \t\u3000 "},
                 {"CFBundleName", "  Foo Editor\n"},
                 {"CFBundleIdentifier", "#42"}},
                binary);
    const BundleInfo info = read_bundle_info(plist.string());
    EXPECT_EQ(info.name, "Foo Editor") << binary;
    EXPECT_EQ(info.bundle_id, std::nullopt) << binary;  // an integer counts as absent
  }
  // When both names are usable, CFBundleDisplayName wins over CFBundleName.
  write_plist(dir / "id.plist", {{"CFBundleDisplayName", "Foo"}, {"CFBundleIdentifier", "com.example.foo"}}, true);
  const BundleInfo info = read_bundle_info((dir / "id.plist").string());
  EXPECT_EQ(info.name, "Foo");
  EXPECT_EQ(info.bundle_id, "com.example.foo");

  // Text that is not a property list and a path that does not exist both give an empty dictionary
  // instead of an error.
  testing::write_file(dir / "junk.plist", "not a property list");
  EXPECT_TRUE(read_bundle_dictionary((dir / "junk.plist").string()).empty());
  EXPECT_TRUE(read_bundle_dictionary((dir / "missing.plist").string()).empty());
}

TEST(Icns, PicksTheSmallestElementOfAtLeast64PixelsAndScalesIt) {
  const std::string red32 = *encode_png(solid(32, 255, 0, 0));
  const std::string blue128 = *encode_png(solid(128, 0, 0, 255));
  const std::string green256 = *encode_png(solid(256, 0, 255, 0));
  // The elements are written out of size order, plus a non-image "TOC " element that read_icns
  // must still list. The 128-pixel blue element is the smallest of at least 64, so the first
  // scaled pixel is blue.
  const std::string icns = write_icns({{"icp5", red32}, {"ic08", green256}, {"ic07", blue128}, {"TOC ", "xx"}});
  auto elements = read_icns(icns);
  ASSERT_TRUE(elements);
  EXPECT_EQ(elements->size(), 4u);

  auto png = icns_to_png(icns, 64);
  ASSERT_TRUE(png);
  auto image = decode_png(*png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 64u);
  EXPECT_EQ(std::vector<std::uint8_t>(image->rgba.begin(), image->rgba.begin() + 4),
            (std::vector<std::uint8_t>{0, 0, 255, 255}));

  // Only small elements: the largest is enlarged.
  png = icns_to_png(write_icns({{"icp4", *encode_png(solid(16, 9, 9, 9))}, {"icp5", red32}}), 64);
  ASSERT_TRUE(png);
  // No element reaches 64 here, so the 32-pixel one, the larger of the two, is scaled up. Only the
  // size is checked.
  EXPECT_EQ(png_dimensions(*png), (std::pair<std::uint32_t, std::uint32_t>{64, 64}));

  // An element whose data is not PNG gives no icon. A bare header and a file one byte short are
  // both refused by read_icns.
  EXPECT_FALSE(icns_to_png(write_icns({{"is32", "raw pixels"}}), 64));
  EXPECT_FALSE(read_icns("icns\x00\x00\x00\x40"));
  EXPECT_FALSE(read_icns(icns.substr(0, icns.size() - 1)));
}

class BundleIcon : public ::testing::Test {
 protected:
  // The plist names the icon "AppIcon" without an extension, so the lookup must find AppIcon.icns
  // by adding it. The 128-pixel element is scaled down to 64.
  void SetUp() override {
    testing::write_file(bundle / "Contents/Resources/AppIcon.icns",
                        write_icns({{"ic07", *encode_png(solid(128, 10, 20, 30))}}));
    write_plist(bundle / "Contents/Info.plist", {{"CFBundleIconFile", "AppIcon"}}, false);
  }
  TempDir root;
  TempDir tmp;
  // Members are built in declaration order, so tmp already exists when tmp.str() is read. TMPDIR
  // points at it for the whole test, which is what lets icon_leftovers inspect the conversion's
  // temporary files.
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.str()};
  fs::path bundle = root / "Foo.app";
};

TEST_F(BundleIcon, ConvertsToA64PixelPngAndLeavesNoTempFile) {
  auto icon = bundle_icon_base64(bundle.string());
  ASSERT_TRUE(icon);
  auto png = base64_decode(*icon);
  ASSERT_TRUE(png);
  EXPECT_EQ(png_dimensions(*png), (std::pair<std::uint32_t, std::uint32_t>{64, 64}));
  EXPECT_TRUE(icon_leftovers(tmp.path()).empty());

  // "AppIcon.icns" is used as written; a broken icon fails without leftovers.
  write_plist(bundle / "Contents/Info.plist", {{"CFBundleIconName", "AppIcon.icns"}}, true);
  EXPECT_TRUE(bundle_icon_base64(bundle.string()));
  // Overwriting the icon with garbage must make the conversion fail, and the temporary file must
  // still be cleaned up.
  testing::write_file(bundle / "Contents/Resources/AppIcon.icns", "icns garbage");
  EXPECT_FALSE(bundle_icon_base64(bundle.string()));
  EXPECT_TRUE(icon_leftovers(tmp.path()).empty());
}

TEST_F(BundleIcon, NeedsInfoPlistAndAnIconEntry) {
  // An Info.plist without any icon key gives no icon, and so does a bundle with no Info.plist at
  // all.
  write_plist(bundle / "Contents/Info.plist", {{"CFBundleName", "Foo"}}, false);
  EXPECT_FALSE(bundle_icon_base64(bundle.string()));
  fs::remove(bundle / "Contents/Info.plist");
  EXPECT_FALSE(bundle_icon_base64(bundle.string()));
}

// Files that whoever installed a bundle controls: none may hang a lookup or be read whole. A
// hang here shows as the test never ending.
TEST_F(BundleIcon, HostileInfoPlistOrIconGivesNothingAtOnce) {
  // Each plant pairs a name, used in failure messages, with a function that creates the hostile
  // object at a given path.
  struct Plant {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // Creates an empty file and extends it with resize_file. A 100 MiB file then costs almost no
  // disk space, yet it would be large and slow to read whole.
  const auto sparse = [](std::uintmax_t size) {
    return [size](const fs::path& at) {
      testing::write_file(at, "");
      fs::resize_file(at, size);
    };
  };
  // A fifo with no writer blocks a plain open for reading, a link to /dev/zero never reaches end
  // of file, and the large file is over the read cap.
  const Plant plants[] = {
      {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"/dev/zero link", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
      {"100 MiB file", sparse(std::uintmax_t{100} << 20)},
  };
  const fs::path plist = bundle / "Contents/Info.plist";
  const fs::path icon = bundle / "Contents/Resources/AppIcon.icns";
  const std::string good_plist = testing::read_file(plist);
  // Each plant first replaces the Info.plist and then the icon. The good copy is restored after
  // each step, so every failure comes from the planted object alone.
  for (const Plant& plant : plants) {
    fs::remove(plist);
    plant.make(plist);
    EXPECT_TRUE(read_bundle_dictionary(plist.string()).empty()) << plant.name;
    EXPECT_EQ(read_bundle_info(plist.string()).name, std::nullopt) << plant.name;
    EXPECT_FALSE(bundle_icon_base64(bundle.string())) << plant.name;
    fs::remove(plist);
    testing::write_file(plist, good_plist);

    const std::string good_icon = testing::read_file(icon);
    fs::remove(icon);
    plant.make(icon);
    EXPECT_FALSE(bundle_icon_base64(bundle.string())) << plant.name;
    fs::remove(icon);
    testing::write_file(icon, good_icon);
  }
  // An Info.plist just past its cap is refused; the same text within it is read.
  write_plist(plist, {{"CFBundleName", "Padded"}, {"Padding", std::string(2 << 20, 'x')}}, false);
  EXPECT_EQ(read_bundle_info(plist.string()).name, std::nullopt);
  write_plist(plist, {{"CFBundleName", "Padded"}, {"Padding", std::string(900 << 10, 'x')}}, false);
  EXPECT_EQ(read_bundle_info(plist.string()).name, "Padded");
  EXPECT_TRUE(icon_leftovers(tmp.path()).empty());
}

TEST_F(BundleIcon, NeverWritesThroughALinkPlantedAtTheTempName) {
  // The name is predictable (pid, counter, stem): plant links for every counter value this
  // test binary can reach and check that the conversion refuses them all.
  testing::write_file(root / "victim", "keep me");
  // Links are planted for counter values 0 to 999 under this process id. The conversion must
  // refuse them rather than follow one. The victim's contents and all 1000 links must remain
  // afterwards.
  for (int n = 0; n < 1000; ++n) {
    fs::create_symlink(root / "victim", tmp / fmt::format("tidora_icon_{}_{}_AppIcon.png", getpid(), n));
  }
  EXPECT_FALSE(bundle_icon_base64(bundle.string()));
  EXPECT_EQ(testing::read_file(root / "victim"), "keep me");
  EXPECT_EQ(icon_leftovers(tmp.path()).size(), 1000u);
}

}  // namespace
}  // namespace tidora
