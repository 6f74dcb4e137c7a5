#include "engine/apps/desktop_apps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/base64.h"
#include "engine/apps/desktop_entry.h"
#include "engine/apps/desktop_programs.h"
#include "engine/icns.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string png_of_edge(std::uint32_t edge) {
  RgbaImage image{edge, edge, std::vector<std::uint8_t>(std::size_t(edge) * edge * 4, 0x80)};
  return *encode_png(image);
}

void write_program(const fs::path& path, const std::string& body = "exit 0\n") {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// An ELF-looking file with the AppImage mark in its identification bytes.
void write_appimage(const fs::path& path, std::size_t size = 4096) {
  std::string bytes(size, '\0');
  bytes.replace(0, 4, "\x7f" "ELF");
  bytes.replace(8, 3, std::string("AI\x02", 3));
  write_file(path, bytes);
  fs::permissions(path, fs::perms::owner_all);
}

std::string entry_text(const std::string& name, const std::string& exec, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
}

// A home with the programs a Linux user has, and a system data folder beside it.
struct DesktopFixture {
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path user_apps = home / ".local/share/applications";
  fs::path system = tmp / "system-share";
  DesktopAppPlaces places;

  DesktopFixture() {
    fs::create_directories(home);
    places.home = home.string();
    places.user_entries = user_apps.string();
    places.system_entries = {(system / "applications").string(), (tmp / "missing/applications").string()};
    places.icon_data_dirs = {(home / ".local/share").string(), system.string()};
    places.appimage_folders = {(home / "Applications").string(), (home / ".local/bin").string()};
    places.path_env = (home / ".local/bin").string() + "::" + (system / "bin").string();

    // The user's own program on PATH, and its entry.
    write_program(home / ".local/bin/notely");
    write_file(user_apps / "org.example.Notely.desktop",
               entry_text("Notely", "notely %F", "Name[zh_CN]=笔记\nIcon=notely\n"));
    // An AppImage with an entry pointing at it, and one without.
    write_appimage(home / "Applications/Painter-2.1-x86_64.AppImage", 10000);
    write_file(user_apps / "painter.desktop",
               entry_text("Painter", "\"" + (home / "Applications/Painter-2.1-x86_64.AppImage").string() + "\" %U",
                          "X-AppImage-Version=2.1\n"));
    write_appimage(home / "Applications/Sketch_v3.0.AppImage", 3000);
    // Hidden ones: not listed.
    write_file(user_apps / "secret.desktop", entry_text("Secret", "notely", "NoDisplay=true\n"));
    write_file(user_apps / "nowhere.desktop", entry_text("Nowhere", "notely", "OnlyShowIn=\n"));
    write_file(user_apps / "link.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org\n");
    // The user's entry overrides the system one of the same id.
    write_program(home / ".local/bin/shared-mine");
    write_file(user_apps / "org.example.Shared.desktop", entry_text("Shared (mine)", "shared-mine"));
    // A program the user unpacked in its own folder under ~/Applications.
    write_program(home / "Applications/Tool/bin/tool");
    write_file(home / "Applications/Tool/share/data.bin", std::string(500, 'd'));
    write_file(user_apps / "kde/tool.desktop", entry_text("Tool", (home / "Applications/Tool/bin/tool").string()));

    // The system folder: two entries (one overridden above), a program and icons.
    write_program(system / "bin/viewer", std::string(200, '#') + "\n");
    write_file(system / "applications/org.example.Viewer.desktop",
               entry_text("Viewer", "viewer %f", "Icon=viewer\n"));
    write_file(system / "applications/org.example.Shared.desktop", entry_text("Shared (system)", "viewer"));
    write_file(system / "icons/hicolor/48x48/apps/viewer.png", png_of_edge(48));
    write_file(system / "icons/hicolor/128x128/apps/viewer.png", png_of_edge(128));
    write_file(system / "icons/hicolor/512x512/apps/viewer.png", "larger than the theme's limit: not read");
    write_file(system / "pixmaps/notely.png", png_of_edge(32));
  }
};

std::map<std::string, DesktopApp> by_name(const std::vector<DesktopApp>& apps) {
  std::map<std::string, DesktopApp> out;
  for (const auto& app : apps) out.emplace(app.name, app);
  return out;
}

TEST(DesktopApps, ListsTheVisibleProgramsOfTheUserAndTheSystem) {
  DesktopFixture f;
  const auto apps = find_desktop_apps(f.places);
  const auto named = by_name(apps);
  EXPECT_THAT(
      [&] {
        std::vector<std::string> names;
        for (const auto& app : apps) names.push_back(app.name);
        return names;
      }(),
      ::testing::UnorderedElementsAre("Notely", "Painter", "Sketch", "Shared (mine)", "Tool", "Viewer"));

  const auto canonical = [](const fs::path& p) { return fs::canonical(p).string(); };
  const DesktopApp& notely = named.at("Notely");
  EXPECT_EQ(notely.id, "org.example.Notely");
  EXPECT_FALSE(notely.is_system);
  EXPECT_EQ(notely.payload, canonical(f.home / ".local/bin/notely"));
  EXPECT_FALSE(notely.payload_is_dir);

  const DesktopApp& painter = named.at("Painter");
  EXPECT_EQ(painter.payload, canonical(f.home / "Applications/Painter-2.1-x86_64.AppImage"));
  EXPECT_EQ(painter.version, "2.1");
  EXPECT_EQ(painter.source, AppSource::DesktopEntry);

  // Named from the file; the AppImage an entry starts is not listed a second time.
  const DesktopApp& sketch = named.at("Sketch");
  EXPECT_EQ(sketch.source, AppSource::AppImage);
  EXPECT_EQ(sketch.version, "v3.0");
  EXPECT_EQ(sketch.id, "");

  EXPECT_EQ(named.at("Tool").id, "kde-tool");  // a sub-folder joins the id with "-"
  EXPECT_EQ(named.at("Tool").payload, canonical(f.home / "Applications/Tool"));
  EXPECT_TRUE(named.at("Tool").payload_is_dir);

  EXPECT_FALSE(named.at("Shared (mine)").is_system);
  EXPECT_EQ(named.at("Shared (mine)").id, "org.example.Shared");
  const DesktopApp& viewer = named.at("Viewer");
  EXPECT_TRUE(viewer.is_system);
  EXPECT_FALSE(viewer.payload);  // a system program is never a payload
  EXPECT_EQ(viewer.program, canonical(f.system / "bin/viewer"));
}

TEST(DesktopApps, NameFollowsTheLocale) {
  DesktopFixture f;
  f.places.locales = locale_variants("zh_CN.UTF-8");
  const auto named = by_name(find_desktop_apps(f.places));
  EXPECT_TRUE(named.contains("笔记"));
  EXPECT_FALSE(named.contains("Notely"));
}

TEST(DesktopApps, MeasuresAndDrawsEachProgram) {
  DesktopFixture f;
  std::map<std::string, InstalledApp> installed;
  for (const auto& app : find_desktop_apps(f.places)) installed.emplace(app.name, installed_desktop_app(app, f.places));

  const auto size_of = [](const fs::path& p) { return static_cast<std::uint64_t>(fs::file_size(p)); };
  EXPECT_EQ(installed.at("Painter").bundle_size_bytes,
            size_of(f.user_apps / "painter.desktop") + 10000);
  EXPECT_EQ(installed.at("Sketch").bundle_size_bytes, 3000u);
  EXPECT_EQ(installed.at("Tool").bundle_size_bytes,
            size_of(f.user_apps / "kde/tool.desktop") + size_of(f.home / "Applications/Tool/bin/tool") + 500);
  // Outside the home only the entry's own program file counts.
  EXPECT_EQ(installed.at("Viewer").bundle_size_bytes,
            size_of(f.system / "applications/org.example.Viewer.desktop") + size_of(f.system / "bin/viewer"));

  EXPECT_TRUE(installed.at("Viewer").is_system);
  EXPECT_EQ(installed.at("Painter").bundle_path, (f.user_apps / "painter.desktop").string());
  ASSERT_TRUE(installed.at("Painter").payload_pin);
  EXPECT_EQ(installed.at("Painter").payload_pin->full(), fs::canonical(f.home / "Applications/Painter-2.1-x86_64.AppImage"));

  // Icons: the largest hicolor PNG up to 256 px, else pixmaps; sent as a 64 × 64 PNG.
  for (const char* name : {"Viewer", "Notely"}) {
    const auto& icon = installed.at(name).icon_base64;
    ASSERT_TRUE(icon) << name;
    const auto png = base64_decode(*icon);
    ASSERT_TRUE(png);
    EXPECT_EQ(png_dimensions(*png), (std::pair<std::uint32_t, std::uint32_t>{64, 64})) << name;
  }
  EXPECT_FALSE(installed.at("Sketch").icon_base64);
}

TEST(DesktopApps, PicksTheLargestThemeIconAndReadsAnAbsoluteOne) {
  DesktopFixture f;
  // A 256 px icon in the user's own theme wins over the system's 128 px one... unless it is
  // not a PNG at all: then nothing is drawn rather than a smaller one being guessed.
  write_file(f.home / ".local/share/icons/hicolor/256x256/apps/viewer.png", "not a png");
  EXPECT_FALSE(desktop_app_icon("viewer", f.places));
  fs::remove(f.home / ".local/share/icons/hicolor/256x256/apps/viewer.png");
  EXPECT_TRUE(desktop_app_icon("viewer", f.places));
  EXPECT_TRUE(desktop_app_icon((f.system / "pixmaps/notely.png").string(), f.places));
  EXPECT_FALSE(desktop_app_icon("no-such-icon", f.places));
  EXPECT_FALSE(desktop_app_icon("", f.places));
}

TEST(DesktopApps, FilesThatCannotBeEntriesNeitherHangNorStopTheScan) {
  DesktopFixture f;
  ASSERT_EQ(::mkfifo((f.user_apps / "fifo.desktop").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((f.system / "icons/hicolor/128x128/apps/fifo.png").c_str(), 0600), 0);
  write_file(f.user_apps / "huge.desktop", entry_text("Huge", "notely") + std::string(512 * 1024, '#'));
  fs::create_symlink("/dev/zero", f.user_apps / "zero.desktop");
  write_file(f.user_apps / "junk.desktop", "\x89PNG\r\n\x1a\n");
  const auto apps = find_desktop_apps(f.places);
  EXPECT_EQ(apps.size(), 6u);
  EXPECT_FALSE(desktop_app_icon("fifo", f.places));
}

TEST(DesktopApps, ProgramsLaunchersAndEntriesTellTheirProcesses) {
  DesktopFixture f;
  // A system entry that only runs a shell, and two entries starting one program, tell nothing
  // by their executables.
  write_file(f.system / "applications/by-shell.desktop", entry_text("By Shell", "sh -c viewer"));
  fs::copy_file("/bin/sh", f.system / "bin/sh");
  write_file(f.system / "applications/twin-a.desktop", entry_text("Twin A", "/bin/true"));
  write_file(f.system / "applications/twin-b.desktop", entry_text("Twin B", "/bin/true"));
  const auto named = by_name(find_desktop_apps(f.places));

  const auto runs = [&](const std::string& app, const std::string& exe, std::optional<std::string> launched = {}) {
    return desktop_app_runs(named.at(app).process_match(), exe, launched);
  };
  const std::string tool = fs::canonical(f.home / "Applications/Tool").string();
  const std::string viewer = fs::canonical(f.system / "bin/viewer").string();
  EXPECT_TRUE(runs("Tool", tool + "/bin/tool"));
  EXPECT_TRUE(runs("Tool", tool + "/share/helper"));
  EXPECT_FALSE(runs("Tool", tool + "-other/bin/tool"));  // a sibling folder sharing the prefix
  EXPECT_TRUE(runs("Painter", fs::canonical(f.home / "Applications/Painter-2.1-x86_64.AppImage").string()));
  EXPECT_TRUE(runs("Sketch", fs::canonical(f.home / "Applications/Sketch_v3.0.AppImage").string()));
  EXPECT_TRUE(runs("Viewer", viewer));
  EXPECT_FALSE(runs("Notely", viewer));
  EXPECT_FALSE(runs("By Shell", fs::canonical(f.system / "bin/sh").string()));
  EXPECT_FALSE(runs("Twin A", fs::canonical("/bin/true").string()));
  // The environment names the entry: that process is the entry's, whatever it runs.
  EXPECT_TRUE(runs("Twin A", "/usr/bin/anything", (f.system / "applications/twin-a.desktop").string()));
  EXPECT_FALSE(runs("Twin B", "/usr/bin/anything", (f.system / "applications/twin-a.desktop").string()));
  EXPECT_FALSE(runs("Sketch", "", (f.system / "applications/twin-a.desktop").string()));
}

TEST(DesktopApps, ALinkedEntryIsPinnedAsTheLinkAndALinkOutOfTheHomeIsNoPayload) {
  DesktopFixture f;
  fs::create_symlink(f.system / "applications/org.example.Viewer.desktop", f.user_apps / "linked.desktop");
  fs::create_symlink(f.system / "bin/viewer", f.home / ".local/bin/viewer-link");
  write_file(f.user_apps / "outside.desktop", entry_text("Outside", "viewer-link"));
  std::map<std::string, InstalledApp> installed;
  for (const auto& app : find_desktop_apps(f.places)) installed.emplace(app.id, installed_desktop_app(app, f.places));

  const InstalledApp& linked = installed.at("linked");
  ASSERT_TRUE(linked.pin);
  // The move acts on the link in the user's folder, never on the system's file it names.
  EXPECT_EQ(linked.pin->full(), (fs::canonical(f.user_apps) / "linked.desktop").string());
  EXPECT_FALSE(linked.payload);
  const InstalledApp& outside = installed.at("outside");
  EXPECT_FALSE(outside.is_system);
  EXPECT_FALSE(outside.payload);  // its program is the system Viewer's too
  EXPECT_FALSE(outside.payload_pin);
}

// The program goes with its entry only when it is the application's own file in the home: never
// an interpreter first on PATH, a project's script behind a link, a folder, a data file, a program
// in one of the user's own folders, or a program another listed entry starts.
TEST(DesktopApps, OnlyTheApplicationsOwnProgramGoesWithItsEntry) {
  DesktopFixture f;
  const fs::path& h = f.home;
  write_program(h / "miniconda3/bin/python3.11");
  fs::create_symlink("python3.11", h / "miniconda3/bin/python3");
  write_program(h / "src/tool/run.sh");
  fs::create_symlink(h / "src/tool/run.sh", h / ".local/bin/tool");
  write_file(h / "Documents/thesis.txt", "text");
  write_program(h / "Downloads/installer.run");
  write_program(h / ".local/bin/twin");
  write_program(h / ".local/bin/mytool");
  f.places.path_env = (h / "miniconda3/bin").string() + ":" + f.places.path_env;
  f.places.own_folders = user_own_folders(h.string(), (h / ".config").string());
  const std::map<std::string, std::string> execs = {
      {"Notes", "python3 ~/projects/notes/main.py"}, {"Linked", "tool"}, {"Docs", "~/Documents"},
      {"Scripts", "~/.local/bin/"}, {"Thesis", "~/Documents/thesis.txt %f"}, {"Installer", "~/Downloads/installer.run"},
      {"Twin A", "twin --a"}, {"Twin B", "twin --b"}, {"MyTool", "LANG=C mytool %U"}, {"Shell", "sh -c mytool"}};
  for (const auto& [name, exec] : execs) write_file(f.user_apps / ("x-" + name + ".desktop"), entry_text(name, exec));
  std::map<std::string, InstalledApp> installed;
  std::map<std::string, DesktopApp> found;
  for (const auto& app : find_desktop_apps(f.places)) {
    installed.emplace(app.name, installed_desktop_app(app, f.places));
    found.emplace(app.name, app);
  }
  const std::string mytool = (fs::canonical(h / ".local/bin") / "mytool").string();
  const std::string tool_link = (fs::canonical(h / ".local/bin") / "tool").string();
  EXPECT_EQ(installed.at("MyTool").payload, mytool);
  EXPECT_EQ(installed.at("Linked").payload, tool_link);
  ASSERT_TRUE(installed.at("Linked").payload_pin);
  EXPECT_EQ(installed.at("Linked").payload_pin->full(), tool_link);  // the link itself
  for (const char* name : {"Notes", "Docs", "Scripts", "Thesis", "Installer", "Twin A", "Twin B", "Shell"}) {
    EXPECT_FALSE(installed.at(name).payload) << name;
    EXPECT_FALSE(installed.at(name).payload_pin) << name;
    // The entry is listed with its own program's file, never with an interpreter, a folder or a
    // file that is no program.
    const std::uint64_t program = name == std::string("Installer") ? fs::file_size(h / "Downloads/installer.run") : 0;
    EXPECT_EQ(installed.at(name).bundle_size_bytes,
              fs::file_size(f.user_apps / ("x-" + std::string(name) + ".desktop")) + program)
        << name;
  }
  // Neither an interpreter nor a shared program tells an application's processes.
  const std::string python = fs::canonical(h / "miniconda3/bin/python3.11").string();
  EXPECT_FALSE(desktop_app_runs(found.at("Notes").process_match(), python, std::nullopt));
  EXPECT_FALSE(desktop_app_runs(found.at("Twin A").process_match(), fs::canonical(h / ".local/bin/twin").string(), {}));
  EXPECT_TRUE(desktop_app_runs(found.at("MyTool").process_match(), fs::canonical(h / ".local/bin/mytool").string(), {}));
  EXPECT_TRUE(desktop_app_runs(found.at("Linked").process_match(), fs::canonical(h / "src/tool/run.sh").string(), {}));
}

// Links that lead back up the applications folder: every folder is entered once, every entry
// file listed once.
TEST(DesktopApps, LinksBackIntoTheEntriesFolderListEachEntryOnce) {
  DesktopFixture f;
  const std::size_t plain = find_desktop_apps(f.places).size();
  for (int i = 0; i < 8; ++i) fs::create_directory_symlink(".", f.user_apps / ("again" + std::to_string(i)));
  fs::create_directory_symlink("..", f.user_apps / "kde/up");
  fs::create_directory_symlink(f.user_apps, f.system / "applications/mine");
  fs::create_symlink(f.user_apps / "painter.desktop", f.user_apps / "painter-again.desktop");
  const auto apps = find_desktop_apps(f.places);
  EXPECT_EQ(apps.size(), plain);
  std::map<std::string, int> names;
  for (const auto& app : apps) ++names[app.name];
  for (const auto& [name, count] : names) EXPECT_EQ(count, 1) << name;
}

TEST(DesktopApps, ReadsOneEntryForTheRecheck) {
  DesktopFixture f;
  const auto notely = read_desktop_app((f.user_apps / "org.example.Notely.desktop").string(), f.places);
  ASSERT_TRUE(notely);
  EXPECT_EQ(notely->name, "Notely");
  EXPECT_EQ(notely->id, "org.example.Notely");
  const auto tool = read_desktop_app((f.user_apps / "kde/tool.desktop").string(), f.places);
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->id, "kde-tool");
  const auto sketch = read_desktop_app((f.home / "Applications/Sketch_v3.0.AppImage").string(), f.places);
  ASSERT_TRUE(sketch);
  EXPECT_EQ(sketch->name, "Sketch");
  EXPECT_FALSE(read_desktop_app((f.user_apps / "secret.desktop").string(), f.places));
  EXPECT_FALSE(read_desktop_app((f.tmp / "elsewhere.desktop").string(), f.places));
}

}  // namespace
}  // namespace tidora
