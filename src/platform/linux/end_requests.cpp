#include "platform/end_requests.h"

#include <signal.h>

#include <atomic>

namespace tidora {
namespace {

std::atomic<int> g_operations{0};
std::atomic<bool> g_requested{false};
std::atomic<bool> g_installed{false};

// Ends the program as the signal itself would have (the parent sees SIGTERM).
void end_now() {
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
}

void on_end_request(int) {
  g_requested.store(true);
  if (g_operations.load() == 0) end_now();
}

}  // namespace

void defer_end_during_operations() {
  if (g_installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = on_end_request;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

bool end_requested() { return g_requested.load(); }

OperationInProgress::OperationInProgress() { g_operations.fetch_add(1); }

OperationInProgress::~OperationInProgress() {
  if (g_operations.fetch_sub(1) == 1 && g_requested.load()) end_now();
}

}  // namespace tidora
