// Running one shell command with administrator rights, after the system's password prompt.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/child_runner.h"

namespace tidora {

namespace codes {
// The prompt could not start, or the run as the administrator failed.
inline constexpr ErrorCode kAdminPrivilegesRequired{"admin_privileges_required"};
// The user dismissed the password prompt.
inline constexpr ErrorCode kAuthorizationCancelled{"authorization_cancelled"};
}  // namespace codes

// The authorization agent; a fixed path, never looked up on PATH.
inline constexpr std::string_view kAdminPromptProgram = "/usr/bin/pkexec";
// Its name in messages, such as the one that says it could not be started.
inline constexpr std::string_view kAdminPromptName = "pkexec";

// Runs `/bin/sh -c <shell_command>` as the administrator through `prompt_program` and waits for
// it. A dismissed or failed password dialog comes back as a run that failed with standard
// error text holding "User canceled". Fails only when the prompt program cannot be started
// (for example when it is not installed). There is no other way to gain rights.
IoResult<ChildOutput> run_as_administrator(std::string_view shell_command,
                                           const std::string& prompt_program = std::string(kAdminPromptProgram),
                                           ChildRunner& runner = system_child_runner());

}  // namespace tidora
