// The main thread of a test that runs GLib's main loop itself: each job runs from an idle
// callback of the default context.
#pragma once

#include <glib.h>

#include <expected>
#include <string>
#include <utility>

#include "desktop/main_thread.h"

namespace tidora::testing {

class IdleMainThread final : public MainThread {
 public:
  std::expected<void, std::string> post(Job job) override {
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          (*job)();
          delete job;
          return G_SOURCE_REMOVE;
        },
        new Job(std::move(job)));
    return {};
  }
};

}  // namespace tidora::testing
