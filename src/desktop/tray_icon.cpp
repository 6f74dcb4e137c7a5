#include "desktop/tray_icon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/whole_file.h"
#include "platform/temp_dir.h"

namespace tidora {

namespace {

// Drawn on the 44-point grid of the product's menu-bar image and shown at 16 pixels. Toolkits
// recolour every path of a symbolic icon with the panel's colour.
constexpr std::string_view kTrayIconSvg =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    "\n"
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 44 44">)"
    "\n"
    R"(<path fill="#bebebe" d="M19.5 10Q22.5 22 34.5 25Q22.5 28 19.5 40Q16.5 28 4.5 25Q16.5 22 19.5 10Z)"
    R"(M35.5 3Q36.6 7.4 41 8.5Q36.6 9.6 35.5 14Q34.4 9.6 30 8.5Q34.4 7.4 35.5 3Z"/>)"
    "\n"
    "</svg>\n";

}  // namespace

std::string_view tray_icon_svg() { return kTrayIconSvg; }

std::expected<std::string, std::string> write_tray_icon_theme() {
  IoResult<std::string> temp = user_temp_dir();
  if (!temp) return std::unexpected(temp.error().text());
  const std::string dir = *temp + "/tidora-tray-icon";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno).text());
  struct stat st {};
  // The folder must be ours alone: a panel loads whatever icon it finds there.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 022) != 0) {
    return std::unexpected("the tray icon folder " + dir + " is not private");
  }
  const std::string file = dir + "/" + std::string(kTrayIconName) + ".svg";
  if (auto written = replace_file_whole(file, kTrayIconSvg, 0644); !written) return std::unexpected(written.error());
  return dir;
}

}  // namespace tidora
