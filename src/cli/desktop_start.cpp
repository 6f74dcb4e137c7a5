#include "cli/desktop_start.h"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "core/text.h"
#include "platform/program_image.h"

namespace tidora {
namespace {

constexpr std::string_view kDesktopProgramName = "Tidora";

std::string desktop_program_beside(std::string_view own_file) {
  const std::size_t slash = own_file.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "." : own_file.substr(0, slash);
  return fmt::format("{}/{}", folder, kDesktopProgramName);
}

std::string desktop_start_error(std::string_view program, const IoError& error) {
  const std::string shown = escape_control_chars(program);
  if (error.os_error == ENOENT || error.os_error == ENOTDIR) {
    return fmt::format("[tidora] 无法打开桌面应用: 找不到 {}\n", shown);
  }
  return fmt::format("[tidora] 无法打开桌面应用: 无法运行 {}: {}\n", shown, error.text());
}

}  // namespace

void start_desktop_program() {
  const IoResult<std::string> own_file = this_program_file();
  if (!own_file) {
    exit_with_error(fmt::format("[tidora] 无法打开桌面应用: 无法确定 tidora-cli 自身的位置: {}\n",
                                own_file.error().text()));
  }
  const std::string program = desktop_program_beside(*own_file);
  const std::string args[] = {program};
  exit_with_error(desktop_start_error(program, replace_process_image(program, args)));
}

}  // namespace tidora
