#include "platform/admin_runner.h"

#include "core/text.h"

namespace tidora {
namespace {

// pkexec's exit status when the user dismissed the dialog or the password was not accepted.
constexpr int kDialogDismissed = 126;

}  // namespace

IoResult<ChildOutput> run_as_administrator(std::string_view shell_command, const std::string& prompt_program,
                                           ChildRunner& runner) {
  ChildCommand command;
  command.program = prompt_program;
  command.args = {"/bin/sh", "-c", std::string(shell_command)};
  command.env = current_environment();
  auto output = runner.run(command);
  if (!output) return output;
  if (output->exit_code == kDialogDismissed) {
    // Callers recognise a cancelled prompt by this text, whatever the agent printed.
    const std::string detail(trim_ascii(output->err));
    output->err = detail.empty() ? "User canceled." : "User canceled. " + detail;
  }
  return output;
}

}  // namespace tidora
