/*
 * Routes page calls to command bodies through a constant table giving each name its body, whether
 * it needs the managed AppState, and how it runs. invoke answers AtOnce commands on the calling
 * thread. Each Task command becomes a job that answers the call itself: spawned at once (Short),
 * queued on the one-at-a-time system lane (System), or queued on its own lane of two (Long).
 * execute fetches the state, runs the body and turns exceptions into internal error records.
 * attach supplies the emitter, main thread and folder picker later.
 */
#include "desktop/commands/dispatcher.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/history_sink.h"
#include "core/json.h"
#include "core/store.h"
#include "desktop/app_state.h"
#include "desktop/commands/command_args.h"
#include "desktop/commands/folder_access_commands.h"
#include "desktop/commands/process_commands.h"
#include "engine/apps/installed_apps.h"
#include "engine/cache/cache_scan.h"
#include "engine/cache/staged_delete.h"
#include "engine/operation/operation_planner.h"
#include "engine/operation/operation_request.h"
#include "engine/operation/operation_take.h"
#include "engine/operation/snapshots.h"
#include "platform/process_ids.h"

namespace tidora {

// Everything a body sees of one call, copied out of the PageCall so the call can be answered after
// invoke returns.
struct CallInput {
  std::string command;
  std::string window;
  std::shared_ptr<const Json> args;  // null: the call carried raw bytes
  // When the call came in; it may wait in its lane for a while before its body runs.
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
};

// Calls of one Long command that may run at once; the rest wait in its lane.
constexpr unsigned kLongLaneLimit = 2;

// Shared by the Dispatcher and every pending job, so the lanes and env outlive the Dispatcher
// until the last job ends.
struct Dispatcher::Impl {
  // The system lane runs one job at a time on the blocking pool.
  Impl(StateRegistry& states, Runtime& runtime, CommandEnv env)
      : states(states), runtime(runtime), env(std::move(env)), system_lane(runtime, TaskLane::Pool::Blocking, 1) {}

  StateRegistry& states;
  Runtime& runtime;
  const CommandEnv env;
  // Every command that locks the system reader queues here: they would only wait for its lock
  // one after another anyway, and this way the waiting takes no thread.
  TaskLane system_lane;
  // Keys refer to the names in the constant command table. The map is only read after the
  // constructor, so invoke looks lanes up without a lock.
  std::map<std::string_view, std::unique_ptr<TaskLane>> long_lanes;  // filled before any call
  // Atomic because attach may store while scan threads and tasks read.
  std::atomic<EventEmitter*> events{nullptr};
  std::atomic<MainThread*> main_thread{nullptr};
  std::mutex picker_mutex;
  std::shared_ptr<FolderPicker> picker;

  // Before attach, or when no emitter was given, progress events are dropped.
  void emit(std::string_view event, const Json& payload) {
    if (EventEmitter* target = events.load()) target->emit(event, payload);
  }
  // Returns a copy of the pointer taken under the lock, so the picker stays alive for the caller
  // even if attach replaces it.
  std::shared_ptr<FolderPicker> folder_picker() {
    std::lock_guard lock(picker_mutex);
    return picker;
  }
};

namespace {

using Impl = Dispatcher::Impl;

// An error record goes back as JSON text with the RejectError kind, unlike argument refusals,
// which are plain texts.
Reply reject_error(const UserError& error) {
  return Reply{Reply::Kind::RejectError, json_dump(user_error_to_json(error))};
}
Reply reply_of(const Result<Json>& result) {
  return result ? reply_json(*result) : reject_error(result.error());
}

// Reads the arguments of one call; a refusal is the full plain-text rejection.
class Args {
 public:
  explicit Args(const CallInput& in) : in_(in) {}

  template <typename Reader>
  auto read(std::string_view key, Reader reader) const -> decltype(reader(std::declval<const Json&>())) {
    // A call with a raw-bytes payload is refused for whichever key is read first. For example,
    // text("targetKey") of grant_folder_access gives "invalid args `targetKey` for command
    // `grant_folder_access`: command grant_folder_access expected a value for key targetKey but
    // the IPC call used a bytes payload".
    if (!in_.args) {
      return std::unexpected(invalid_args_text(key, in_.command, bytes_payload_problem(in_.command, key)));
    }
    return reader(*in_.args);
  }
  std::expected<std::string, std::string> text(std::string_view key) const {
    return read(key, [&](const Json& args) { return read_text_argument(args, in_.command, key); });
  }
  std::expected<std::vector<std::string>, std::string> texts(std::string_view key) const {
    return read(key, [&](const Json& args) { return read_text_list_argument(args, in_.command, key); });
  }
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key) const {
    return read(key, [&](const Json& args) { return read_optional_u64_argument(args, in_.command, key); });
  }
  std::expected<std::int64_t, std::string> i64(std::string_view key) const {
    return read(key, [&](const Json& args) { return read_i64_argument(args, in_.command, key); });
  }
  std::expected<PrepareOperationRequest, std::string> prepare_request(std::string_view key) const {
    return read(key, [&](const Json& args) -> std::expected<PrepareOperationRequest, std::string> {
      // Only presence is checked here; the request's shape is left to
      // read_prepare_operation_request, whose problem becomes the tail of the refusal text.
      const auto it = args.is_object() ? args.find(std::string(key)) : args.end();
      if (it == args.end()) {
        return std::unexpected(invalid_args_text(
            key, in_.command, fmt::format("command {} missing required key {}", in_.command, key)));
      }
      auto request = read_prepare_operation_request(*it);
      if (!request) return std::unexpected(invalid_args_text(key, in_.command, request.error()));
      return std::move(*request);
    });
  }

 private:
  const CallInput& in_;
};

// Ends the body with the plain-text rejection when an argument is refused.
#define ARG(expr)                                                               \
  ({                                                                            \
    auto tidora_arg_ = (expr);                                                  \
    if (!tidora_arg_) return reply_text(std::move(tidora_arg_).error());       \
    std::move(*tidora_arg_);                                                    \
  })

// Sends scan progress to the page as `event`, from the scan's threads.
class EventProgressSink final : public ScanProgressSink {
 public:
  // event_ views the literal each caller passes, so it is not copied.
  EventProgressSink(Impl& impl, std::string_view event) : impl_(impl), event_(event) {}
  void report(const ScanProgress& progress) override { impl_.emit(event_, scan_progress_to_json(progress)); }

 private:
  Impl& impl_;
  std::string_view event_;
};

// Blocking work (children, long file walks) goes to the blocking pool; the task waits.
template <typename F>
auto on_blocking_pool(Impl& impl, F&& work) {
  // get blocks this task's thread until the work ends, so whatever the work uses stays valid for
  // its whole run.
  return impl.runtime.spawn_blocking(std::forward<F>(work)).get();
}

Reply scan_all(Impl&, const CallInput&, AppState* state) { return reply_of(scan_all_command(*state)); }

Reply scan_cache(Impl& impl, const CallInput&, AppState* state) {
  auto sink = std::make_shared<EventProgressSink>(impl, "cache-scan-progress");
  CacheScanOptions options;
  // Without a configured cache scan env, the default options' stages are used.
  if (impl.env.cache_scan) options.stages = cache_scan_stages(*impl.env.cache_scan);
  // No lock is held while the stages run.
  const CacheScanResult result = scan_all_caches(impl.runtime, sink, std::move(options));
  // The registry is locked only after the scan, to record the result as a snapshot; a lock failure
  // answers with its error record.
  auto registry = state->registry.lock();
  if (!registry) return reject_error(registry.error());
  auto reply = register_cache_snapshot(**registry, result);
  if (!reply) return reject_error(reply.error());
  return reply_json(cache_snapshot_reply_to_json(*reply));
}

Reply get_history(Impl&, const CallInput& in, AppState* state) {
  // A missing or null limit means 200.
  const std::uint64_t limit = ARG(Args(in).optional_u64("limit")).value_or(200);
  // The limit is clamped before the cast, so 18446744073709551615 becomes 9223372036854775807
  // rather than a negative number.
  const auto bounded = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
  auto entries = query_history(*state->db, bounded, owner_still_runs);
  if (!entries) return reject_error(entries.error());
  Json out = Json::array();
  for (const auto& entry : *entries) out.push_back(history_entry_to_json(entry));
  return reply_json(out);
}

Reply get_whitelist(Impl&, const CallInput&, AppState* state) {
  auto entries = query_whitelist(*state->db);
  if (!entries) return reject_error(entries.error());
  Json out = Json::array();
  for (const auto& entry : *entries) out.push_back(whitelist_entry_to_json(entry));
  return reply_json(out);
}

Reply add_whitelist(Impl&, const CallInput& in, AppState* state) {
  const Args args(in);
  // Arguments are read in the order kind, value, note; the first refusal ends the call before the
  // store is touched.
  const std::string kind = ARG(args.text("kind"));
  const std::string value = ARG(args.text("value"));
  const std::string note = ARG(args.text("note"));
  auto added = add_whitelist_entry(*state->db, kind, value, note);
  return added ? reply_json(nullptr) : reject_error(added.error());
}

Reply get_fda_status_body(Impl&, const CallInput&, AppState*) { return reply_json(fda_status_to_json(get_fda_status())); }

Reply get_build_flavor(Impl&, const CallInput&, AppState*) { return reply_json(Json(kBuildFlavor)); }

Reply remove_whitelist(Impl&, const CallInput& in, AppState* state) {
  const std::int64_t id = ARG(Args(in).i64("id"));
  auto removed = remove_whitelist_entry(*state->db, id);
  return removed ? reply_json(nullptr) : reject_error(removed.error());
}

Reply docker_available(Impl& impl, const CallInput&, AppState*) {
  // The lambda takes a copy of the tool settings to the blocking pool.
  const DockerTool tool = impl.env.docker;
  return reply_json(on_blocking_pool(impl, [tool] { return docker_daemon_running(tool); }));
}

Reply docker_inventory(Impl& impl, const CallInput&, AppState* state) {
  const DockerTool tool = impl.env.docker;
  // state is captured as a raw pointer; execute's shared_ptr keeps it alive because the body waits
  // for the work.
  return reply_of(on_blocking_pool(impl, [state, tool] { return docker_inventory_reply(state->registry, tool); }));
}

Reply get_system_health(Impl&, const CallInput&, AppState* state) {
  return reply_of(get_system_health_command(*state));
}

Reply list_applications(Impl&, const CallInput& in, AppState* state) {
  // The arrival time, not the time the body starts, goes to the command, since the call may have
  // waited in the system lane.
  return reply_of(list_applications_command(*state, system_running_apps_services(), in.arrived));
}

Reply check_app_running_body(Impl&, const CallInput& in, AppState* state) {
  const std::string bundle_path = ARG(Args(in).text("bundlePath"));
  auto running = check_app_running_command(*state, bundle_path);
  return running ? reply_json(*running) : reject_error(running.error());
}

Reply prepare_operation(Impl&, const CallInput& in, AppState* state) {
  PrepareOperationRequest request = ARG(Args(in).prepare_request("request"));
  return reply_of(prepare_operation_reply(state->registry, in.window, std::move(request)));
}

Reply execute_operation(Impl& impl, const CallInput& in, AppState* state) {
  const std::string id = ARG(Args(in).text("operationId"));
  // Prepared while no lock is held; the operation belongs to the window that planned it.
  WhitelistPredicate whitelist = new_whitelist_predicate(state->db);
  StoreHistorySink sink(state->db, this_process_as_owner());
  // A plan that cannot be taken for this id and window ends the call with its error before
  // anything is removed.
  auto plan = take_operation(state->registry, id, in.window);
  if (!plan) return reject_error(plan.error());
  // A clean first finishes what an earlier run staged or renamed aside and could not remove.
  if (operation_kind_of(**plan) == OperationKind::Cache) finish_earlier_removals();
  auto result = execute_and_record(**plan, std::move(whitelist), blocking_pool_termination_runner(impl.runtime),
                                   sink, impl.env.executor);
  // Whatever it did, the next list reads the processes afresh.
  if (auto reader = state->system->lock()) (*reader)->share.forget();
  if (!result) return reject_error(result.error());
  return Reply{Reply::Kind::Ok, execution_result_json(*result)};
}

Reply list_folder_access_body(Impl&, const CallInput&, AppState*) {
  return reply_json(folder_access_list_to_json(list_folder_access()));
}

Reply list_all_processes(Impl&, const CallInput& in, AppState* state) {
  return reply_of(list_all_processes_command(*state, system_process_scan_services(), in.arrived));
}

Reply grant_folder_access_body(Impl& impl, const CallInput& in, AppState*) {
  const Args args(in);
  const std::string target_key = ARG(args.text("targetKey"));
  const std::string prompt = ARG(args.text("prompt"));
  MainThread* main_thread = impl.main_thread.load();
  const auto picker = impl.folder_picker();
  // Arguments are checked first, so a bad call is refused as text even before attach. A missing
  // main thread or picker answers with the folder-access-panel-failed code.
  if (main_thread == nullptr || !picker) {
    return reject_error(user_error_new(codes::kFolderAccessPanelFailed, "无法调度文件选择框：没有可用的文件选择框"));
  }
  auto granted = grant_folder_access(target_key, prompt, *main_thread, *picker);
  return granted ? reply_json(*granted) : reject_error(granted.error());
}

Reply scan_installed_apps_body(Impl&, const CallInput&, AppState* state) {
  // The reader stays locked for the whole scan: it decides which bundles are running.
  auto reader = state->system->lock();
  if (!reader) return reject_error(reader.error());
  (*reader)->share.forget();  // the scan refreshes the table by itself
  return reply_of(scan_installed_apps(*(*reader)->processes, state->registry, system_installed_apps_setup()));
}

Reply revoke_folder_access_body(Impl&, const CallInput& in, AppState*) {
  const std::string target_key = ARG(Args(in).text("targetKey"));
  auto revoked = revoke_folder_access(target_key);
  return revoked ? reply_json(nullptr) : reject_error(revoked.error());
}

Reply scan_app_residues_batch_body(Impl& impl, const CallInput& in, AppState* state) {
  const Args args(in);
  const std::string snapshot_id = ARG(args.text("appSnapshotId"));
  const std::vector<std::string> keys = ARG(args.texts("appKeys"));
  // The sink lives on this stack and is passed by address, so it is valid only while
  // scan_app_residues_batch runs.
  EventProgressSink sink(impl, "residue-scan-progress");
  return reply_of(scan_app_residues_batch(state->registry, impl.runtime, &sink, snapshot_id, keys));
}

#undef ARG

constexpr CommandRun kTask = CommandRun::Task;
constexpr CommandRun kAtOnce = CommandRun::AtOnce;
constexpr CommandLane kShort = CommandLane::Short;
constexpr CommandLane kSystem = CommandLane::System;
constexpr CommandLane kLong = CommandLane::Long;

// Each entry gives the name, run mode, whether the command needs AppState, the body and the lane.
// Every AtOnce entry needs no state, and its lane is never consulted because invoke answers before
// the lane switch. The six Long commands get a lane each: two execute_operation calls may run
// together while a third waits, independently of scan_cache.
constexpr std::array<CommandEntry, 21> kCommands = {{
    {"scan_all", kTask, true, scan_all, kSystem},
    {"scan_cache", kTask, true, scan_cache, kLong},
    {"get_history", kTask, true, get_history, kShort},
    {"get_whitelist", kTask, true, get_whitelist, kShort},
    {"add_whitelist", kTask, true, add_whitelist, kShort},
    {"get_fda_status", kAtOnce, false, get_fda_status_body, kShort},
    {"get_build_flavor", kAtOnce, false, get_build_flavor, kShort},
    {"remove_whitelist", kTask, true, remove_whitelist, kShort},
    {"docker_available", kTask, false, docker_available, kLong},
    {"docker_inventory", kTask, true, docker_inventory, kLong},
    {"get_system_health", kTask, true, get_system_health, kSystem},
    {"list_applications", kTask, true, list_applications, kSystem},
    {"check_app_running", kTask, true, check_app_running_body, kSystem},
    {"prepare_operation", kTask, true, prepare_operation, kShort},
    {"execute_operation", kTask, true, execute_operation, kLong},
    {"list_folder_access", kAtOnce, false, list_folder_access_body, kShort},
    {"list_all_processes", kTask, true, list_all_processes, kSystem},
    {"grant_folder_access", kTask, false, grant_folder_access_body, kLong},
    {"scan_installed_apps", kTask, true, scan_installed_apps_body, kSystem},
    {"revoke_folder_access", kAtOnce, false, revoke_folder_access_body, kShort},
    {"scan_app_residues_batch", kTask, true, scan_app_residues_batch_body, kLong},
}};

// Runs one call to its reply. Nothing escapes: a body that throws answers "internal".
Reply execute(Impl& impl, const CommandEntry& command, const CallInput& in) {
  // The shared_ptr keeps the state alive until the body returns.
  try {
    std::shared_ptr<AppState> state;
    if (command.uses_state) {
      state = impl.states.get<AppState>();
      // Without a registered AppState the call is answered with plain text, such as "state not
      // managed for command `get_history`: the application state is not registered yet".
      if (!state) return reply_text(state_not_managed_text(command.name));
    }
    return command.body(impl, in, state.get());
  } catch (const std::exception& e) {
    // The exception's message is appended to the internal error record's text; throws of other
    // types get the text without it.
    return reject_error(user_error_new(codes::kInternal, fmt::format("命令 {} 执行失败: {}", command.name, e.what())));
  } catch (...) {
    return reject_error(user_error_new(codes::kInternal, fmt::format("命令 {} 执行失败", command.name)));
  }
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

// A linear search over the 21 entries; the returned pointer points into the constant table and
// stays valid for the program's life.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string state_not_managed_text(std::string_view command) {
  return fmt::format("state not managed for command `{}`: the application state is not registered yet", command);
}

Runtime& command_runtime() {
  // Never destroyed: detached tasks may still run while the process exits.
  static auto* runtime = new Runtime();
  return *runtime;
}

// Creates one lane per Long command, each on the blocking pool with room for kLongLaneLimit calls.
Dispatcher::Dispatcher(StateRegistry& states, Runtime& runtime, CommandEnv env)
    : impl_(std::make_shared<Impl>(states, runtime, std::move(env))) {
  for (const auto& command : kCommands) {
    if (command.lane == CommandLane::Long) {
      impl_->long_lanes.emplace(command.name,
                                std::make_unique<TaskLane>(runtime, TaskLane::Pool::Blocking, kLongLaneLimit));
    }
  }
}

Dispatcher::~Dispatcher() = default;

// The emitter and main thread are stored without the mutex. Only the picker needs it, because it
// is a shared_ptr that tasks copy while attach may swap it.
void Dispatcher::attach(EventEmitter* events, MainThread* main_thread, std::shared_ptr<FolderPicker> picker) {
  impl_->events.store(events);
  impl_->main_thread.store(main_thread);
  std::lock_guard lock(impl_->picker_mutex);
  impl_->picker = std::move(picker);
}

bool Dispatcher::invoke(PageCall& call) {
  const CommandEntry* command = find_command(call.command);
  // An unknown name returns false before the responder is moved out, so the caller still holds it
  // and can answer the call itself.
  if (command == nullptr) return false;
  CallInput in{call.command, call.window, call.args};
  Responder respond = std::move(call.respond);
  // AtOnce commands run on the calling thread and have answered by the time invoke returns.
  if (command->run == CommandRun::AtOnce) {
    respond(execute(*impl_, *command, in));
    return true;
  }
  // Detached: nothing waits for the task; it answers the call itself. The job keeps Impl, and
  // with it the lane, alive until its turn has ended.
  // The responder can only be moved, and a lane keeps copyable jobs: the call lives in one
  // shared record.
  auto pending = std::make_shared<std::pair<CallInput, Responder>>(std::move(in), std::move(respond));
  // The job copies the shared Impl pointer and the command pointer, which points into the static
  // table.
  auto job = [impl = impl_, command, pending] { pending->second(execute(*impl, *command, pending->first)); };
  switch (command->lane) {
    case CommandLane::Short: impl_->runtime.spawn(std::move(job)); break;
    case CommandLane::System: impl_->system_lane.post(std::move(job)); break;
    // at() always finds the lane, since the constructor made one for each Long entry.
    case CommandLane::Long: impl_->long_lanes.at(command->name)->post(std::move(job)); break;
  }
  return true;
}

CommandEnv command_env_with_tools(const std::string& tools) {
  // The one tools folder is given to the docker tool, to the executor's docker tool and, as the
  // only fallback folder, to the system cache scan settings.
  CommandEnv env;
  env.docker.folders = std::vector<std::string>{tools};
  env.executor.docker.folders = std::vector<std::string>{tools};
  CacheScanEnv scan = system_cache_scan_env();
  scan.fallback_dirs = {tools};
  env.cache_scan = std::move(scan);
  return env;
}

}  // namespace tidora
