/*
 * Builds the menu-bar icon's SVG once from a table of outlines and writes it into a private folder
 * under the user's temporary folder, where the panel can load it. tray_icon_svg turns the outlines
 * into one path string inside a fixed SVG wrapper. write_tray_icon_theme passes that text to
 * write_private_icon, which checks the folder's owner and mode before replacing the file.
 */
#include "desktop/tray/tray_icon.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/whole_file.h"
#include "platform/temp_dir.h"

namespace tidora {

std::span<const TrayIconOutline> tray_icon_outlines() {
  // Each outline has four curves, and its last end point equals its start; the first starts and
  // ends at (19.5, 10).
  static const std::vector<TrayIconOutline> outlines = {
      {19.5, 10, {{22.5, 22, 34.5, 25}, {22.5, 28, 19.5, 40}, {16.5, 28, 4.5, 25}, {16.5, 22, 19.5, 10}}},
      {35.5, 3, {{36.6, 7.4, 41, 8.5}, {36.6, 9.6, 35.5, 14}, {34.4, 9.6, 30, 8.5}, {34.4, 7.4, 35.5, 3}}},
  };
  return outlines;
}

std::string_view tray_icon_svg() {
  static const std::string svg = [] {
    std::string path;
    for (const TrayIconOutline& outline : tray_icon_outlines()) {
      // The first outline begins "M19.5 10Q22.5 22 34.5 25", because fmt prints 10.0 as "10".
      path += fmt::format("M{} {}", outline.x, outline.y);
      for (const TrayIconOutline::Curve& curve : outline.curves) {
        path += fmt::format("Q{} {} {} {}", curve.control_x, curve.control_y, curve.x, curve.y);
      }
      // Each outline is closed and appended to the same path, so both shapes share one fill.
      path += 'Z';
    }
    // Toolkits recolour every path of a symbolic icon with the panel's colour.
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 {0} {0}\">\n"
        "<path fill=\"#bebebe\" d=\"{1}\"/>\n"
        "</svg>\n",
        kTrayIconGrid, path);
  }();
  return svg;
}

std::expected<std::string, std::string> write_private_icon(std::string_view folder, std::string_view file,
                                                           std::string_view content) {
  IoResult<std::string> temp = user_temp_dir();
  if (!temp) return std::unexpected(temp.error().text());
  const std::string dir = *temp + "/" + std::string(folder);
  // EEXIST is accepted because the folder may remain from an earlier run; the check below then
  // decides whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno).text());
  struct stat st {};
  // lstat does not follow a symlink, so a link at this name fails the directory test. The folder
  // must also belong to this user and have no group or other write bits (mask 022).
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 022) != 0) {
    return std::unexpected("the tray icon folder " + dir + " is not private");
  }
  if (auto written = replace_file_whole(dir + "/" + std::string(file), content, 0644); !written) {
    return std::unexpected(written.error());
  }
  return dir;
}

std::expected<std::string, std::string> write_tray_icon_theme() {
  return write_private_icon("tidora-tray-icon", std::string(kTrayIconName) + ".svg", tray_icon_svg());
}

}  // namespace tidora
