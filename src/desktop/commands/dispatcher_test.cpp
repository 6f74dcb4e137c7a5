/*
 * Tests the dispatcher's command table and the way it handles page calls. The tests cover exact
 * name matching, argument checks and their rejection texts, the split between at-once commands and
 * tasks, failures from poisoned locks, the key order of rows, and concurrent calls. Each test gets
 * a fixture that points HOME and TMPDIR at a temporary folder, opens the store there and builds an
 * AppState over a fake system reader. The dispatcher only sees that state once manage() registers
 * it. The helpers put a promise inside each call's responder and record the answering thread, so a
 * test can tell an at-once answer (its own thread) from a task answer (a runtime thread).
 */
#include "desktop/commands/dispatcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "core/json.h"
#include "core/store.h"
#include "desktop/app_state.h"
#include "support/fake_process_table.h"
#include "support/fake_system_info.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using testing::FakeProcessTable;
using testing::FakeSystemInfo;
using testing::ScopedEnv;
using testing::TempDir;

// The reply, together with the thread that ran the responder, which tests compare against their
// own thread id.
struct Answer {
  Reply reply;
  std::thread::id thread;
};

// A dispatcher over a store in a home of its own and an AppState whose reader is fake.
class DispatcherTest : public ::testing::Test {
 protected:
  // The initialisers run in declaration order, so HOME and TMPDIR point into home_ before the
  // runtime or dispatcher exist, and the dispatcher is built after states_ and runtime_, which it
  // holds by reference.
  DispatcherTest()
      : home_env_("HOME", home_.str()), tmp_env_("TMPDIR", home_.str()), runtime_(Runtime::Options{2}),
        dispatcher_(states_, runtime_) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a constructor.
    auto db = open_database();
    EXPECT_TRUE(db.has_value());
    db_ = share_database(std::move(*db));
    auto system = std::make_unique<FakeSystemInfo>();
    // The raw pointer is taken before ownership moves into the reader, so tests can set the fake's
    // figures and read its calls; it stays valid while state_ holds the reader.
    system_ = system.get();
    auto reader = std::make_shared<Guarded<SystemReader>>(
        SystemReader{std::move(system), std::make_unique<FakeProcessTable>()});
    // Built but not yet registered: until manage() runs, commands with uses_state are rejected
    // with state_not_managed_text.
    state_ = std::make_shared<AppState>(db_, reader, SnapshotRegistry());
  }

  // Registers the state in states_, the same registry the dispatcher was built over.
  void manage() { states_.manage(state_); }

  // Invokes `command`; none when the dispatcher does not know the name. `args` null means a
  // bytes payload.
  std::optional<Answer> call(std::string command, std::shared_ptr<const Json> args) {
    // The promise is shared because the responder may be moved to a runtime thread and answered
    // after this frame's locals are gone.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    PageCall page{std::move(command), "main", std::move(args),
                  [promise](Reply reply) { promise->set_value({std::move(reply), std::this_thread::get_id()}); }};
    // This is the invoke contract: a refused call keeps its responder, and an accepted call must
    // have had it taken, so page.respond is empty afterwards.
    if (!dispatcher_.invoke(page)) {
      EXPECT_TRUE(static_cast<bool>(page.respond)) << "a refused call must keep its responder";
      return std::nullopt;
    }
    EXPECT_FALSE(static_cast<bool>(page.respond));
    // Blocks until the answer arrives; for at-once commands it is already set before invoke
    // returns.
    return future.get();
  }
  // Invokes a known command and lets the caller wait for its answer.
  std::future<Answer> start(std::string command, std::string_view args_json) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    PageCall page{std::move(command), "main", std::make_shared<const Json>(Json::parse(args_json)),
                  [promise](Reply reply) { promise->set_value({std::move(reply), std::this_thread::get_id()}); }};
    EXPECT_TRUE(dispatcher_.invoke(page));
    return future;
  }
  Answer call_json(std::string command, std::string_view args_json) {
    auto answer = call(std::move(command), std::make_shared<const Json>(Json::parse(args_json)));
    EXPECT_TRUE(answer.has_value());
    // An empty Answer lets the test go on after the failed expectation instead of throwing from
    // value().
    return answer.value_or(Answer{});
  }

  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv tmp_env_;
  StateRegistry states_;
  Runtime runtime_;
  Dispatcher dispatcher_;
  SharedDatabase db_;
  FakeSystemInfo* system_ = nullptr;
  std::shared_ptr<AppState> state_;
};

// Builds the expected argument rejection, e.g. ("note", "add_whitelist", p) gives "invalid args
// `note` for command `add_whitelist`: " followed by p.
std::string rejection(std::string_view key, std::string_view command, std::string_view problem) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, problem);
}

// find_command must return the address of the very row it was given, which proves no two rows
// share a name; the six stateless commands are the four at-once ones plus two that still run as
// tasks.
TEST(CommandTableTest, HoldsTwentyOneNamesOfWhichFourAnswerAtOnce) {
  std::set<std::string_view> names;
  std::set<std::string_view> at_once;
  std::set<std::string_view> stateless;
  for (const auto& command : command_table()) {
    names.insert(command.name);
    if (command.run == CommandRun::AtOnce) at_once.insert(command.name);
    if (!command.uses_state) stateless.insert(command.name);
    EXPECT_EQ(find_command(command.name), &command);
  }
  EXPECT_EQ(names.size(), 21u);
  EXPECT_EQ(at_once, (std::set<std::string_view>{"get_fda_status", "get_build_flavor", "list_folder_access",
                                                 "revoke_folder_access"}));
  EXPECT_EQ(stateless, (std::set<std::string_view>{"get_fda_status", "get_build_flavor", "list_folder_access",
                                                   "revoke_folder_access", "docker_available",
                                                   "grant_folder_access"}));
  // The not-found text repeats the name exactly as sent, case included.
  EXPECT_EQ(command_not_found_text("Scan_all"), "Command Scan_all not found");
}

TEST_F(DispatcherTest, NamesMatchExactlyOrTheCallIsLeftToTheShell) {
  manage();
  // The embedded NUL case is a 9-byte name, "scan_all" plus a zero byte, so matching must compare
  // the whole length and not stop at the NUL as a C string would.
  for (std::string name : std::vector<std::string>{"Scan_all", "scan_all ", "scan_allx", "", "SCAN_ALL", std::string("scan_all\0", 9),
                           "get_build_flavour"}) {
    EXPECT_FALSE(call(name, std::make_shared<const Json>(Json::object())).has_value()) << name;
  }
}

TEST_F(DispatcherTest, GetHistoryLimitDefaultsTo200AndRefusesOtherNumbers) {
  manage();
  // 305 rows, so the default of 200 and an explicit 300 both cut the list, while a larger limit
  // returns every row.
  for (int i = 0; i < 305; ++i) {
    HistoryRow row;
    row.operation = "cache";
    row.target = fmt::format("t{}", i);
    ASSERT_TRUE(add_history_entry(*db_, row).has_value());
  }
  auto count = [&](std::string_view args) {
    const Answer answer = call_json("get_history", args);
    EXPECT_EQ(answer.reply.kind, Reply::Kind::Ok) << answer.reply.body;
    return Json::parse(answer.reply.body).size();
  };
  EXPECT_EQ(count("{}"), 200u);
  EXPECT_EQ(count(R"({"limit": null})"), 200u);
  EXPECT_EQ(count(R"({"limit": 300})"), 300u);
  // 18446744073709551615 is 2^64-1, the largest unsigned 64-bit value; it is accepted, and a limit
  // above the row count returns all 305 rows.
  EXPECT_EQ(count(R"({"limit": 18446744073709551615})"), 305u);

  // 3e2 is refused even though its value is the whole number 300, so the check is on how the
  // number is written and not just its value.
  for (std::string_view bad : {R"({"limit": -1})", R"({"limit": 1.5})", R"({"limit": "300"})", R"({"limit": 3e2})"}) {
    const Answer answer = call_json("get_history", bad);
    EXPECT_EQ(answer.reply.kind, Reply::Kind::RejectText) << bad;
    EXPECT_TRUE(answer.reply.body.starts_with("invalid args `limit` for command `get_history`: ")) << answer.reply.body;
  }
}

TEST_F(DispatcherTest, RemoveWhitelistTakesOnlySigned64BitIntegers) {
  manage();
  // 9223372036854775808 is one past the largest signed 64-bit value; "5" and 1.0 have the wrong
  // kind; {} lacks the key entirely.
  for (std::string_view bad : {R"({"id": "5"})", R"({"id": 1.0})", R"({"id": 9223372036854775808})", R"({})"}) {
    const Answer answer = call_json("remove_whitelist", bad);
    EXPECT_EQ(answer.reply.kind, Reply::Kind::RejectText) << bad;
    EXPECT_TRUE(answer.reply.body.starts_with("invalid args `id` for command `remove_whitelist`: "))
        << answer.reply.body;
  }
  ASSERT_TRUE(add_whitelist_entry(*db_, "process", "node", "dev").has_value());
  const auto id = query_whitelist(*db_).value().at(0).id;
  const Answer removed = call_json("remove_whitelist", fmt::format(R"({{"id": {}}})", id));
  EXPECT_EQ(removed.reply.kind, Reply::Kind::Ok);
  EXPECT_EQ(removed.reply.body, "null");
  EXPECT_TRUE(query_whitelist(*db_).value().empty());
  // -9223372036854775808 is the smallest signed 64-bit value; it is accepted, and removing an id
  // that no row has still answers null.
  EXPECT_EQ(call_json("remove_whitelist", R"({"id": -9223372036854775808})").reply.body, "null");
}

TEST_F(DispatcherTest, ArgumentRejectionsArePlainTexts) {
  manage();
  // A missing key is reported under that key's own name, with the problem text naming both the
  // command and the key.
  EXPECT_EQ(call_json("add_whitelist", R"({"kind": "process", "value": "node"})").reply.body,
            rejection("note", "add_whitelist", "command add_whitelist missing required key note"));
  // A null args pointer stands for a bytes payload; the rejection names kind, the first key the
  // command reads.
  const auto bytes = call("add_whitelist", nullptr);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->reply.kind, Reply::Kind::RejectText);
  EXPECT_EQ(bytes->reply.body,
            rejection("kind", "add_whitelist",
                      "command add_whitelist expected a value for key kind but the IPC call used a bytes payload"));
  const Answer list = call_json("scan_app_residues_batch", R"({"appSnapshotId": "x", "appKeys": "k"})");
  EXPECT_EQ(list.reply.kind, Reply::Kind::RejectText);
  EXPECT_TRUE(list.reply.body.starts_with("invalid args `appKeys` for command `scan_app_residues_batch`: "));
  const Answer request = call_json("prepare_operation", R"({"request": {"type": "cache"}})");
  EXPECT_EQ(request.reply.kind, Reply::Kind::RejectText);
  EXPECT_TRUE(request.reply.body.starts_with("invalid args `request` for command `prepare_operation`: "))
      << request.reply.body;
  // Nothing was added by the refused calls.
  EXPECT_TRUE(query_whitelist(*db_).value().empty());
}

// Failures in the command body reject with a JSON error record rather than plain text: an
// unregistered snapshot id gives code snapshot_stale.
TEST_F(DispatcherTest, FailedBodiesRejectWithTheErrorRecord) {
  manage();
  const Answer answer = call_json("prepare_operation",
                                  R"({"request": {"type": "cache", "snapshot_id": "gone", "item_keys": ["k"]}})");
  EXPECT_EQ(answer.reply.kind, Reply::Kind::RejectError);
  const Json error = Json::parse(answer.reply.body);
  EXPECT_EQ(error.at("code"), "snapshot_stale") << answer.reply.body;
  EXPECT_TRUE(error.contains("message"));
}

// All three locks are poisoned, yet get_build_flavor still answers Ok on the test's own thread,
// because it runs at once and never looks up the state.
TEST_F(DispatcherTest, BuildFlavorIsAnsweredAtOnceWhateverTheState) {
  manage();
  state_->system->poison();
  state_->registry.poison();
  db_->poison();
  const auto answer = call("get_build_flavor", std::make_shared<const Json>(Json::object()));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->reply.kind, Reply::Kind::Ok);
  EXPECT_EQ(answer->reply.body, R"("developer_id")");
  EXPECT_EQ(answer->thread, std::this_thread::get_id());
}

// Poisoning only the system reader fails the commands that read it, each on a runtime thread,
// while get_whitelist still answers "[]" from the store.
TEST_F(DispatcherTest, APoisonedPartFailsOnlyTheCommandsThatNeedIt) {
  manage();
  state_->system->poison();
  for (std::string_view command : {"scan_all", "get_system_health", "list_all_processes", "list_applications",
                                   "scan_installed_apps"}) {
    const Answer answer = call_json(std::string(command), "{}");
    EXPECT_EQ(answer.reply.kind, Reply::Kind::RejectError) << command;
    EXPECT_EQ(answer.reply.body, R"({"code":"internal","message":"poisoned lock: another task failed inside"})");
    EXPECT_NE(answer.thread, std::this_thread::get_id()) << "task commands run on the runtime";
  }
  EXPECT_EQ(call_json("check_app_running", R"({"bundlePath": "/Applications/X.app"})").reply.kind,
            Reply::Kind::RejectError);
  EXPECT_EQ(call_json("get_whitelist", "{}").reply.body, "[]");
}

// Each poisoned lock fails only its own commands: the store breaks get_history but not
// get_system_health, and the registry breaks the operation commands.
TEST_F(DispatcherTest, APoisonedStoreOrRegistryFailsItsOwnCommands) {
  manage();
  db_->poison();
  const Answer history = call_json("get_history", "{}");
  EXPECT_EQ(history.reply.kind, Reply::Kind::RejectError);
  EXPECT_EQ(Json::parse(history.reply.body).at("code"), "internal");
  EXPECT_EQ(call_json("get_system_health", "{}").reply.kind, Reply::Kind::Ok);

  state_->registry.poison();
  const Answer prepare = call_json("prepare_operation",
                                   R"({"request": {"type": "cache", "snapshot_id": "s", "item_keys": ["k"]}})");
  EXPECT_EQ(Json::parse(prepare.reply.body).at("code"), "internal");
  // Taking an operation reports the broken lock in its own words.
  const Answer execute = call_json("execute_operation", R"({"operationId": "x"})");
  EXPECT_EQ(execute.reply.kind, Reply::Kind::RejectError);
  EXPECT_EQ(Json::parse(execute.reply.body).at("code"), "operation_lock_broken");
}

// No manage() call here, so a stateful command gets the not-managed text while a stateless one
// still answers.
TEST_F(DispatcherTest, CommandsNeedingTheStateWaitForItsRegistration) {
  const Answer answer = call_json("get_history", "{}");
  EXPECT_EQ(answer.reply.kind, Reply::Kind::RejectText);
  EXPECT_EQ(answer.reply.body, state_not_managed_text("get_history"));
  EXPECT_EQ(call_json("get_build_flavor", "{}").reply.kind, Reply::Kind::Ok);
}

TEST_F(DispatcherTest, HistoryAndWhitelistRowsKeepTheirKeyOrder) {
  manage();
  HistoryRow row;
  row.operation = "cache";
  row.target = "npm";
  row.detail = "清理 1 项";
  row.reason_code = "ok";
  row.freed_bytes = 10;
  row.item_count = 1;
  row.ok_count = 1;
  row.deleted_bytes = 10;
  row.success = true;
  ASSERT_TRUE(add_history_entry(*db_, row).has_value());
  ASSERT_TRUE(add_whitelist_entry(*db_, "process", "node", "开发").has_value());

  const Json history = Json::parse(call_json("get_history", "{}").reply.body);
  ASSERT_EQ(history.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : history[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "operation", "target", "freed_bytes", "success",
                                            "detail", "item_count", "ok_count", "fail_count", "reason_code",
                                            "deleted_bytes", "trashed_bytes", "reclaimed_bytes"}));
  // Fields that were never set, such as reclaimed_bytes, still appear in the row as null, so the
  // page always sees all fourteen keys.
  EXPECT_TRUE(history[0]["reclaimed_bytes"].is_null());
  EXPECT_EQ(history[0]["detail"], "清理 1 项");
  // The trailing Z shows the timestamp is written in UTC.
  EXPECT_TRUE(history[0]["timestamp"].get<std::string>().ends_with("Z"));

  const std::string whitelist = call_json("get_whitelist", "{}").reply.body;
  const Json entries = Json::parse(whitelist);
  ASSERT_EQ(entries.size(), 1u);
  keys.clear();
  for (const auto& [key, value] : entries[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "value", "added_at", "note"}));
  EXPECT_NE(whitelist.find("开发"), std::string::npos) << "text stays UTF-8";
}

TEST_F(DispatcherTest, AddWhitelistStoresTheEntry) {
  manage();
  const Answer answer = call_json("add_whitelist", R"({"kind": "process", "value": "node", "note": "n"})");
  EXPECT_EQ(answer.reply.body, "null");
  const auto entries = query_whitelist(*db_).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value, "node");
  EXPECT_EQ(entries[0].note, "n");
}

TEST_F(DispatcherTest, HealthFloatsAreShortestAndNotANumberIsNull) {
  manage();
  // 0.1f must print as "0.1", the shortest text that round-trips, and not as the longer expansion
  // of the float widened to double; 3 GiB of 8 GiB gives 37.5.
  system_->cpu = 0.1f;
  system_->total = 8ull << 30;
  system_->used = 3ull << 30;
  Json health = Json::parse(call_json("get_system_health", "{}").reply.body);
  EXPECT_EQ(health.at("cpu_percent").dump(), "0.1");
  EXPECT_EQ(health.at("memory_percent").dump(), "37.5");
  EXPECT_EQ(system_->calls, "cm");

  // A NaN cannot be written as a JSON number, so it must come out as null.
  system_->cpu = std::numeric_limits<float>::quiet_NaN();
  const std::string body = call_json("get_system_health", "{}").reply.body;
  EXPECT_NE(body.find(R"("cpu_percent":null)"), std::string::npos) << body;
}

TEST_F(DispatcherTest, EveryCallIsAnsweredOnceEvenWhenManyRunTogether) {
  manage();
  std::vector<std::future<Answer>> answers;
  std::atomic<int> calls{0};
  for (int i = 0; i < 40; ++i) {
    auto promise = std::make_shared<std::promise<Answer>>();
    answers.push_back(promise->get_future());
    // Odd i gives the task command get_whitelist and even i the at-once get_build_flavor, so both
    // paths answer at the same time.
    PageCall page{i % 2 ? "get_whitelist" : "get_build_flavor", "main", std::make_shared<const Json>(Json::object()),
                  [promise, &calls](Reply reply) {
                    ++calls;
                    promise->set_value({std::move(reply), std::this_thread::get_id()});
                  }};
    ASSERT_TRUE(dispatcher_.invoke(page));
  }
  for (auto& answer : answers) EXPECT_EQ(answer.get().reply.kind, Reply::Kind::Ok);
  EXPECT_EQ(calls.load(), 40);
}

// A lookup that never returns holds the system reader. The commands that need the reader queue
// behind it without taking a worker (the runtime here has two), so the store still answers;
// once the reader is free, every queued call is answered.
TEST_F(DispatcherTest, StoreCommandsAnswerWhileTheSystemReaderIsHeld) {
  manage();
  // Held in an optional so that reset() releases the guard at a chosen point in the test.
  std::optional<Result<Guarded<SystemReader>::Guard>> held;
  held.emplace(state_->system->lock());
  ASSERT_TRUE(held->has_value());
  std::vector<std::future<Answer>> queued;
  // Twelve reader calls against two workers: if a queued call held a thread while waiting, the
  // store calls below could never run.
  for (int i = 0; i < 4; ++i) {
    queued.push_back(start("get_system_health", "{}"));
    queued.push_back(start("list_all_processes", "{}"));
    queued.push_back(start("check_app_running", R"({"bundlePath": "/Applications/Foo.app"})"));
  }
  // The timeouts only keep a regression from hanging the run.
  for (const char* name : {"get_history", "get_whitelist", "get_history"}) {
    auto answer = start(name, "{}");
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    EXPECT_EQ(answer.get().reply.kind, Reply::Kind::Ok) << name;
  }
  // Checked only after the store calls have finished, to show that none of the reader calls got
  // ahead of the held lock.
  for (auto& answer : queued) EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  held.reset();
  for (auto& answer : queued) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answer.get().reply.kind, Reply::Kind::Ok);
  }
}

}  // namespace
}  // namespace tidora
