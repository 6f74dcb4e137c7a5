/*
 * Starts the desktop program named "Tidora" from the folder that holds the running CLI file, by
 * replacing the CLI's own process image with it. If the CLI cannot find its own file, or
 * replace_process_image returns, the error goes to exit_with_error, worded as "not found" for a
 * missing path.
 */
#include "cli/desktop_start.h"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "platform/program_image.h"

namespace tidora {
namespace {

constexpr std::string_view kDesktopProgramName = "Tidora";

// "/usr/bin/tidora-cli" gives "/usr/bin/Tidora", a name with no slash gives "./Tidora", and
// "/tidora-cli" gives "/Tidora".
std::string desktop_program_beside(std::string_view own_file) {
  const std::size_t slash = own_file.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "." : own_file.substr(0, slash);
  return fmt::format("{}/{}", folder, kDesktopProgramName);
}

// exit_with_error escapes the program's path and ends the line.
std::string desktop_start_error(std::string_view program, const IoError& error) {
  // A missing file or a path component that is not a directory is reported as not found, without
  // the OS text.
  if (error.os_error == ENOENT || error.os_error == ENOTDIR) {
    return fmt::format("[tidora] 无法打开桌面应用: 找不到 {}", program);
  }
  return fmt::format("[tidora] 无法打开桌面应用: 无法运行 {}: {}", program, error.text());
}

}  // namespace

void start_desktop_program() {
  const IoResult<std::string> own_file = this_program_file();
  if (!own_file) {
    exit_with_error(fmt::format("[tidora] 无法打开桌面应用: 无法确定 tidora-cli 自身的位置: {}",
                                own_file.error().text()));
  }
  const std::string program = desktop_program_beside(*own_file);
  // The new program receives only its own path as its first argument.
  const std::string args[] = {program};
  exit_with_error(desktop_start_error(program, replace_process_image(program, args)));
}

}  // namespace tidora
