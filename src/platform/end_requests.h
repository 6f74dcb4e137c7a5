// Ending the program while an operation changes things. A request to end (SIGTERM, as a logout
// sends; SIGINT from Ctrl-C; SIGHUP when the terminal closes) that arrives then waits: the
// operation finishes the item in hand, completes its history row, and then the program ends the
// way the signal would have ended it. Outside an operation the request ends the program at once,
// as before. SIGINT and SIGHUP that the program was started to ignore stay ignored.
#pragma once

namespace tidora {

// Installs the handler; each program calls it once at start.
void defer_end_during_operations();

// Whether an end was asked for while an operation ran; the operation starts nothing new.
bool end_requested();

// Held while an operation changes things. When the last one goes and an end was asked for, the
// program ends.
class OperationInProgress {
 public:
  OperationInProgress();
  ~OperationInProgress();
  OperationInProgress(const OperationInProgress&) = delete;
  OperationInProgress& operator=(const OperationInProgress&) = delete;
};

}  // namespace tidora
