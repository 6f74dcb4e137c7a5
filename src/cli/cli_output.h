// Standard output and standard error of tidora-cli. Every write and flush of the command line
// goes through here, which keeps the first failure of each stream: a report that never reached
// its reader (a full disk, a closed pipe) ends the command with the error status, not 0.
#pragma once

#include <string_view>

namespace tidora {

// A closed pipe becomes a failed write (reported at the end) instead of a signal that would end
// the process mid-command, between a deletion and its history row.
void ignore_broken_pipes();

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
void flush_stdout();
void flush_stderr();

// The end of a command: flushes both streams and, when standard output failed, says so on
// standard error. Returns `status`, or 1 when either stream failed.
int finish_output(int status);

}  // namespace tidora
