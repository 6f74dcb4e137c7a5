/*
 * Checks that write_tray_icon_theme refuses an existing icon folder that anyone can write to and
 * leaves no icon file in it, with TMPDIR pointed at a fresh temporary folder.
 */
#include "desktop/tray/tray_icon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace tidora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(TrayIconTest, AFolderOthersCanWriteIsRefused) {
  TempDir temp;
  ScopedEnv tmpdir("TMPDIR", temp.str());
  const std::filesystem::path shared = temp.path() / "tidora-tray-icon";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  const auto folder = write_tray_icon_theme();
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().find("is not private"), std::string::npos) << folder.error();
  // Refusal happens before the file is written, so nothing appears in the shared folder.
  EXPECT_FALSE(std::filesystem::exists(shared / "tidora-tray-symbolic.svg"));
}

}  // namespace
}  // namespace tidora
