// The desktop shell's main thread, where the event loop runs and windows and panels must be
// shown. Implemented by the shell; tests use fakes.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace tidora {

class MainThread {
 public:
  using Job = std::move_only_function<void()>;
  virtual ~MainThread() = default;
  // Queues `job` to run once on the main thread and returns at once. The error is the shell's
  // text when the job cannot be queued. A queued job that never gets to run is destroyed.
  virtual std::expected<void, std::string> post(Job job) = 0;
};

}  // namespace tidora
