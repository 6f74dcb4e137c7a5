// tidora-ipc: drives the desktop program's command table without a window, for end-to-end
// tests only (never installed). It reads one JSON object per line from standard input:
//
//   {"cmd": "<command>", "args": {...}, "window": "main"}   ("window" defaults to "main")
//   {"cmd": "<command>", "bytes": "..."}                     (a call with a raw bytes payload)
//
// and answers each line with the events that the call sent, one {"event", "payload"} line
// each, then exactly one reply line: {"ok": <value>}, {"reject_text": "<text>"} or
// {"reject_error": <error record>}. Every line is flushed at once. One application state
// serves all lines, so snapshots and prepared operations persist from line to line.
//
// A line that carries an "id" (any JSON value) does not wait for its answer: the next line is
// read at once, and the reply line, written whenever the call is answered, carries the same
// "id" first. So a test can keep several calls in flight, as the page does, and see which
// answers first. At the end of the input the driver waits for every call still in flight.
//
// Lines are read as the page bridge reads the page's messages (read_request_json): a line that
// is not a call (not JSON, nested deeper than kMaxRequestDepth, no command name) is answered
// with {"reject_text": "invalid call line: ..."} and the next line is read; empty lines are
// skipped.
//
// Options: --tools DIR puts DIR before everything else where Docker and cache tools are looked
// for (so that a fake docker answers); --pick DIR makes the folder picker choose DIR (without
// it the picker is cancelled).
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/runtime.h"
#include "core/store.h"
#include "desktop/app_state.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/state_registry.h"
#include "engine/process/process_protection.h"
#include "platform/end_requests.h"

namespace tidora {
namespace {

std::mutex output_mutex;

void write_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class LineEmitter final : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) override {
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = payload;
    write_line(json_dump(line));
  }
};

// Stands in for the event loop's thread: posted jobs run one after another on a thread of its
// own.
class JobThread final : public MainThread {
 public:
  JobThread() : thread_([this] { loop(); }) {}
  ~JobThread() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  std::expected<void, std::string> post(Job job) override {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::unexpected(std::string("the job thread has ended"));
    jobs_.push_back(std::move(job));
    ready_.notify_all();
    return {};
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

class FixedPicker final : public FolderPicker {
 public:
  explicit FixedPicker(std::optional<std::string> choice) : choice_(std::move(choice)) {}
  std::optional<std::string> choose_folder(const std::string&, const std::optional<std::string>&) override {
    return choice_;
  }

 private:
  std::optional<std::string> choice_;
};

// The reply line; `id` (already JSON text) comes first when the call carried one.
std::string reply_line(const Reply& reply, const std::string& id = {}) {
  const std::string head = id.empty() ? "{" : "{\"id\":" + id + ",";
  switch (reply.kind) {
    case Reply::Kind::Ok:
      return head + "\"ok\":" + reply.body + "}";
    case Reply::Kind::RejectError:
      return head + "\"reject_error\":" + reply.body + "}";
    case Reply::Kind::RejectText:
      break;
  }
  return head + "\"reject_text\":" + json_dump(Json(reply.body)) + "}";
}

int drive(const std::optional<std::string>& tools, const std::optional<std::string>& pick) {
  declare_program_process();  // it stands in for the desktop program
  auto database = open_database();
  if (!database) {
    std::fprintf(stderr, "tidora-ipc: %s\n", user_error_debug(database.error()).c_str());
    return 1;
  }
  StateRegistry states;
  states.manage(create_app_state(share_database(std::move(*database))));

  CommandEnv env = tools ? command_env_with_tools(*tools) : CommandEnv{};
  Runtime runtime;
  LineEmitter emitter;
  JobThread job_thread;
  Dispatcher dispatcher(states, runtime, std::move(env));
  dispatcher.attach(&emitter, &job_thread, std::make_shared<FixedPicker>(pick));

  std::vector<std::future<void>> in_flight;
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.empty()) continue;
    auto line = read_request_json(text);
    if (!line || !line->is_object() || !line->contains("cmd") || !(*line)["cmd"].is_string()) {
      const std::string why = !line ? line.error() : "expected an object with a command name in \"cmd\"";
      write_line(reply_line(Reply{Reply::Kind::RejectText, "invalid call line: " + why}));
      continue;
    }
    std::shared_ptr<const Json> args;
    if (!line->contains("bytes")) {
      args = std::make_shared<const Json>(line->contains("args") ? (*line)["args"] : Json::object());
    }
    std::string window = "main";
    if (line->contains("window") && (*line)["window"].is_string()) window = (*line)["window"].get<std::string>();

    const std::string id = line->contains("id") ? json_dump((*line)["id"]) : std::string();
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    PageCall call{(*line)["cmd"].get<std::string>(), std::move(window), std::move(args),
                  [answered, id](Reply r) {
                    write_line(reply_line(r, id));
                    answered->set_value();
                  }};
    if (!dispatcher.invoke(call)) {
      write_line(reply_line(Reply{Reply::Kind::RejectText, command_not_found_text(call.command)}, id));
      continue;
    }
    if (id.empty()) {
      done.get();
    } else {
      in_flight.push_back(std::move(done));
    }
  }
  for (auto& call : in_flight) call.get();
  return 0;
}

}  // namespace
}  // namespace tidora

int main(int argc, char** argv) {
  std::optional<std::string> tools;
  std::optional<std::string> pick;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--tools" || arg == "--pick") && i + 1 < argc) {
      (arg == "--tools" ? tools : pick) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tidora-ipc [--tools DIR] [--pick DIR] < calls\n");
      return 2;
    }
  }
  // As the desktop program: SIGTERM, SIGINT or SIGHUP during a clean ends the item in hand and the
  // row first.
  tidora::defer_end_during_operations();
  return tidora::drive(tools, pick);
}
