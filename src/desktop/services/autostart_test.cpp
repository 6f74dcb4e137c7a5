#include "desktop/services/autostart.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tidora {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

TEST(AutostartExec, QuotesAndEscapesThePath) {
  struct Case {
    std::string path;
    std::string exec;
  };
  const Case cases[] = {
      {"/usr/bin/Tidora", R"("/usr/bin/Tidora")"},
      {"/opt/My Apps/Tidora", R"("/opt/My Apps/Tidora")"},
      {R"(/opt/a"b/Tidora)", R"("/opt/a\\"b/Tidora")"},
      {"/opt/$HOME/`id`/Tidora", R"("/opt/\\$HOME/\\`id\\`/Tidora")"},
      {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
      {"/opt/100%/%f", R"("/opt/100%%/%%f")"},
      {"/opt/it's;&|<>~*?#()/x", R"("/opt/it's;&|<>~*?#()/x")"},
      {"/opt/中文/Tidora", R"("/opt/中文/Tidora")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto exec = desktop_exec_argument(c.path);
    ASSERT_TRUE(exec) << exec.error();
    EXPECT_EQ(*exec, c.exec);
  }
  EXPECT_FALSE(desktop_exec_argument("/opt/line\nExec=/bin/evil"));
  EXPECT_FALSE(desktop_exec_argument("/opt/tab\there"));
}

TEST(Autostart, EnableWritesTheEntryDisableRemovesIt) {
  TempDir dir;
  const Autostart autostart("Tidora", "/opt/My Apps/Tidora", dir / "config/autostart");
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.disable());  // nothing to remove

  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_EQ(autostart.entry_path(), dir / "config/autostart/Tidora.desktop");
  EXPECT_EQ(read_file(autostart.entry_path()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tidora\n"
            "Exec=\"/opt/My Apps/Tidora\"\nTerminal=false\nStartupNotify=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(autostart.enable());  // again: replaced whole, no temporary left behind
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "config/autostart"),
                          std::filesystem::directory_iterator()),
            1);

  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);

  // A path that cannot be written safely leaves no entry.
  const Autostart bad("Tidora", "/opt/a\nb", dir / "config/autostart");
  EXPECT_FALSE(bad.enable());
  EXPECT_EQ(bad.is_enabled(), false);
}

TEST(Autostart, ForCurrentUserUsesTheConfigFolder) {
  TempDir home;
  ScopedEnv home_env("HOME", home.str());
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    const auto autostart = Autostart::for_current_user("Tidora");
    ASSERT_TRUE(autostart) << autostart.error();
    EXPECT_EQ(autostart->entry_path(), home / ".config/autostart/Tidora.desktop");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/ignored");
    EXPECT_EQ(Autostart::for_current_user("Tidora")->entry_path(),
              home / ".config/autostart/Tidora.desktop");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (home / "xdg").string());
    EXPECT_EQ(Autostart::for_current_user("Tidora")->entry_path(),
              home / "xdg/autostart/Tidora.desktop");
  }
}

}  // namespace
}  // namespace tidora
