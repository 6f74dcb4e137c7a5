/*
 * Tests the autostart entry on disk. It checks how program paths are quoted and escaped into the
 * Exec line, and that enable and disable write and remove exactly one entry file. It checks which
 * planted files count as enabled, and how the config folder is chosen from the environment. Each
 * case works inside its own temporary folder.
 */
#include "desktop/services/autostart.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/test_env.h"

namespace tidora {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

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
  // A newline or a tab is refused outright; with a newline the path would otherwise end the Exec
  // line and start a new key.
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
  // Exactly one file may remain in the folder after a second enable: the entry itself, with no
  // temporary file beside it.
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

TEST(Autostart, OnOnlyForAnEntryTheSessionWillStart) {
  namespace fs = std::filesystem;
  const std::string good = "[Desktop Entry]\nType=Application\nName=Tidora\nExec=/opt/Tidora\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path& entry, const fs::path& dir)> plant;
    bool on;
  };
  // Each row plants something at the entry path and states whether the session would start it. A
  // Hidden key under another group does not count. A link to a real entry counts as on, while a
  // dangling link does not.
  const Case cases[] = {
      {"dangling link", [](const fs::path& e, const fs::path& d) { fs::create_symlink(d / "gone.desktop", e); }, false},
      {"hidden", [&](const fs::path& e, const fs::path&) { write_file(e, good + "Hidden=true\n"); }, false},
      {"hidden as 1", [&](const fs::path& e, const fs::path&) { write_file(e, good + "Hidden = 1\n"); }, false},
      {"switched off",
       [&](const fs::path& e, const fs::path&) { write_file(e, good + "X-GNOME-Autostart-enabled=false\n"); }, false},
      {"a folder", [](const fs::path& e, const fs::path&) { fs::create_directories(e); }, false},
      {"not an entry", [](const fs::path& e, const fs::path&) { write_file(e, "Exec=/opt/Tidora\n"); }, false},
      {"hidden in another group",
       [&](const fs::path& e, const fs::path&) { write_file(e, good + "[Desktop Action x]\nHidden=true\n"); }, true},
      {"shown and switched on",
       [&](const fs::path& e, const fs::path&) {
         write_file(e, good + "Hidden=false\nX-GNOME-Autostart-enabled=true\n");
       },
       true},
      {"link to an entry",
       [&](const fs::path& e, const fs::path& d) {
         write_file(d / "real.desktop", good);
         fs::create_symlink(d / "real.desktop", e);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Autostart autostart("Tidora", "/opt/Tidora", dir / "autostart");
    fs::create_directories(dir / "autostart");
    c.plant(autostart.entry_path(), dir.path());
    EXPECT_EQ(autostart.is_enabled(), c.on);
    // A folder at the entry path is left alone: it is never replaced, so enable is not tried.
    if (fs::is_directory(autostart.entry_path())) continue;  // not ours to replace
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.is_enabled(), true);
    // The dangling link's target must still not exist, which shows enable replaced the link
    // instead of writing through it.
    EXPECT_FALSE(fs::exists(dir / "gone.desktop"));  // replaced, not written through
    ASSERT_TRUE(autostart.disable());
    EXPECT_EQ(autostart.is_enabled(), false);
  }
}

// HOME points at a temporary folder so the fallback path can be checked. An unset or relative
// XDG_CONFIG_HOME falls back to <home>/.config, and an absolute one is used as given.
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
