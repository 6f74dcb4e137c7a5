// The list commands over the desktop program's own shared reader and the real process table:
// each list must see what was running when it was asked for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/json.h"
#include "core/store.h"
#include "desktop/app_state.h"
#include "desktop/commands/process_commands.h"
#include "support/spawned_child.h"
#include "support/test_env.h"

namespace tidora {
namespace {

namespace fs = std::filesystem;

bool lists_bundle(const Json& reply, const std::string& bundle) {
  for (const auto& app : reply.at("value")) {
    if (app.at("bundle_path") == bundle) return true;
  }
  return false;
}

// The pages ask for the process list and the applications on the same beat, so the second may
// well come moments after the first's reading ended. An application started in between must be
// in its list: a reading that had ended before the call came never answers it.
TEST(FreshListsLive, AnApplicationStartedJustBeforeTheListIsInIt) {
  testing::TempDir dir;
  auto db = open_database();
  ASSERT_TRUE(db.has_value());
  AppState state(share_database(std::move(*db)), new_shared_system_reader(), new_snapshot_registry());

  constexpr int kTries = 6;
  int listed = 0;
  for (int i = 0; i < kTries; ++i) {
    const fs::path bundle = dir.path() / ("Fresh" + std::to_string(i) + ".app");
    const fs::path exe = bundle / "Contents/MacOS/fresh";
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe);

    ASSERT_TRUE(list_all_processes_command(state).has_value());
    testing::SpawnedChild app({exe.string(), "30"});
    // Started 0.3 s before the list is asked for; its executable is in place by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto reply = list_applications_command(state);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    if (lists_bundle(*reply, bundle.string())) ++listed;
  }
  EXPECT_EQ(listed, kTries);
}

}  // namespace
}  // namespace tidora
