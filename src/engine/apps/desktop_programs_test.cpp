/*
 * Builds a temporary home with small executable scripts, links and a user-dirs.dirs file, then
 * checks exec_program, is_launcher_program and movable_program_path against tables of expected
 * results.
 */
#include "engine/apps/desktop_programs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

void write_program(const fs::path& path) {
  write_file(path, "#!/bin/sh\nexit 0\n");
  // owner_all gives the execute bit that is_executable_file needs; thesis.txt is later left
  // without one.
  fs::permissions(path, fs::perms::owner_all);
}

TEST(ExecProgram, TheFirstWordAfterAssignmentsNamingAnExecutableFile) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path bin = home / ".local/bin";
  write_program(bin / "tool");
  write_program(bin / "50%");
  fs::create_symlink(bin / "tool", bin / "tool-link");
  write_file(home / "Documents/thesis.txt", "text");
  fs::permissions(home / "Documents/thesis.txt", fs::perms::owner_read | fs::perms::owner_write);
  // The leading ':' is an empty PATH entry to be skipped; "/nonexistent" is reached only by names
  // missing from bin.
  const std::string path_env = ":" + bin.string() + ":/nonexistent";
  const std::string tool = fs::canonical(bin / "tool").string();

  struct Case {
    std::string exec;
    std::optional<std::string> word;  // none: no program
    std::string reached;
  };
  // Every found case resolves to the canonical tool except "50%", its own file; "tool-link" keeps
  // the link in reached while resolved follows it. "=x tool" fails because "=x" is no assignment
  // and PATH has no such file; "~/Documents" and "~/.local/bin/" are folders and ".local/bin/tool"
  // is relative.
  const std::vector<Case> cases = {
      {"tool %U", "tool", (bin / "tool").string()},
      {"LANG=C  _X1=\"a b\" tool --flag", "tool", (bin / "tool").string()},
      {"\"" + (bin / "tool").string() + "\" %f", (bin / "tool").string(), (bin / "tool").string()},
      {"~/.local/bin/tool-link", "~/.local/bin/tool-link", (home / ".local/bin/tool-link").string()},
      {"50%% --x", "50%", (bin / "50%").string()},
      {"%k tool", std::nullopt, ""},             // a field code is no program
      {"tool%f", std::nullopt, ""},
      {"LANG=C", std::nullopt, ""},              // only assignments
      {"=x tool", std::nullopt, ""},             // not an assignment: a word that is no file
      {"~/Documents", std::nullopt, ""},         // a folder
      {"~/.local/bin/", std::nullopt, ""},
      {"~/Documents/thesis.txt %f", std::nullopt, ""},  // no execute bit
      {".local/bin/tool", std::nullopt, ""},     // relative
      {"missing", std::nullopt, ""},
      {"\"tool", std::nullopt, ""},              // an open quote
  };
  for (const auto& c : cases) {
    const auto got = exec_program(c.exec, home.string(), path_env);
    // ASSERT ends the test at the first case whose presence differs, so the field checks run only
    // on agreeing cases.
    ASSERT_EQ(got.has_value(), c.word.has_value()) << c.exec;
    if (!got) continue;
    EXPECT_EQ(got->word, *c.word) << c.exec;
    EXPECT_EQ(got->reached, c.reached) << c.exec;
    EXPECT_EQ(got->resolved, c.word == "50%" ? fs::canonical(bin / "50%").string() : tool) << c.exec;
  }
  // Without a home a "~/" path cannot be expanded.
  EXPECT_FALSE(exec_program("~/.local/bin/tool", std::nullopt, path_env));
}

TEST(LauncherPrograms, ShellsWrappersAndInterpretersByAnyVersion) {
  // Versioned and path forms reduce to listed names once trailing digits and dots go, e.g.
  // "lua5.4" to "lua" and "kioclient5" to "kioclient".
  for (const char* name : {"python3", "python3.11", "/home/u/miniconda3/bin/python3.11", "pypy3", "node", "nodejs",
                           "ruby3.1", "perl5.36", "java", "env", "sh", "bash", "flatpak", "lua5.4", "php8.2", "wine64",
                           "kioclient5", "gjs"}) {
    EXPECT_TRUE(is_launcher_program(name)) << name;
  }
  // None reduces to a listed name: "python-notes" and "nodeapp" only start like one, "gimp-2.10"
  // keeps its hyphen, "Python3" differs in case and "shx" extends "sh".
  for (const char* name : {"notely", "python-notes", "nodeapp", "gimp-2.10", "/usr/bin/code", "Python3", "shx"}) {
    EXPECT_FALSE(is_launcher_program(name)) << name;
  }
}

TEST(MovableProgram, InTheHomeOutsideTheUsersOwnFoldersAndNeverAFolder) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  write_program(home / ".local/bin/mine");
  write_program(home / "src/tool/run.sh");
  fs::create_symlink(home / "src/tool/run.sh", home / ".local/bin/tool");
  write_program(home / "Downloads/setup.run");
  write_program(home / "Dokumente/build.sh");
  write_program(home / "Docs/other.sh");
  write_program(tmp / "opt/bin/prog");
  fs::create_directories(home / ".local/share");
  // The bin link puts a linked folder on the way to .local/bin/mine.
  fs::create_symlink(home / ".local/bin", home / "bin");
  // Documents moves to Dokumente, Music is switched off with "$HOME/", and Videos sits at an
  // absolute path, covering each form user_dir_value reads.
  write_file(home / ".config/user-dirs.dirs",
             "# written by the desktop\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_MUSIC_DIR=\"$HOME/\"\n"
             "XDG_VIDEOS_DIR=\"" + (home / "Docs").string() + "\"\n");
  const auto own = user_own_folders(home.string(), (home / ".config").string());
  // The home itself, switched off as a music folder, is never one of them.
  EXPECT_THAT(own, ::testing::Not(::testing::Contains(fs::canonical(home).string())));
  const std::string canonical_home = fs::canonical(home).string();

  struct Case {
    fs::path reached;
    std::optional<std::string> placed;
  };
  // Downloads is a default own folder, Dokumente and Docs come from user-dirs.dirs, ".local/bin"
  // is a folder, ".local/bin/" has no file name and opt lies outside the home.
  const std::vector<Case> cases = {
      {home / ".local/bin/mine", canonical_home + "/.local/bin/mine"},
      {home / ".local/bin/tool", canonical_home + "/.local/bin/tool"},  // the link, not its target
      {home / "bin/mine", canonical_home + "/.local/bin/mine"},         // a linked folder on the way is resolved
      {home / "Downloads/setup.run", std::nullopt},
      {home / "Dokumente/build.sh", std::nullopt},  // moved there by user-dirs.dirs
      {home / "Docs/other.sh", std::nullopt},       // an absolute place in user-dirs.dirs
      {home / ".local/bin", std::nullopt},
      {home / ".local/bin/", std::nullopt},
      {tmp / "opt/bin/prog", std::nullopt},  // outside the home
      {home, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(movable_program_path(c.reached.string(), home.string(), own), c.placed) << c.reached;
  }
}

}  // namespace
}  // namespace tidora
