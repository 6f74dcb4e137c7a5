#include "platform/end_requests.h"

#include <signal.h>

#include <atomic>

namespace tidora {
namespace {

std::atomic<int> g_operations{0};
// The first signal that asked to end; 0 while none has.
std::atomic<int> g_requested{0};
std::atomic<bool> g_installed{false};

// Ends the program as the signal that asked for it would have (the parent sees that signal).
void end_now() {
  const int signal = g_requested.load();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void on_end_request(int signal) {
  int none = 0;
  g_requested.compare_exchange_strong(none, signal);
  if (g_operations.load() == 0) end_now();
}

void defer(int signal, bool keep_ignored) {
  struct sigaction action {};
  // A program started to ignore it (nohup, a background job) keeps ignoring it.
  if (keep_ignored && ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) return;
  action = {};
  action.sa_handler = on_end_request;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

void defer_end_during_operations() {
  if (g_installed.exchange(true)) return;
  defer(SIGTERM, false);
  // Ctrl-C and a closed terminal end an operation the same way.
  defer(SIGINT, true);
  defer(SIGHUP, true);
}

bool end_requested() { return g_requested.load() != 0; }

OperationInProgress::OperationInProgress() { g_operations.fetch_add(1); }

OperationInProgress::~OperationInProgress() {
  if (g_operations.fetch_sub(1) == 1 && g_requested.load() != 0) end_now();
}

}  // namespace tidora
