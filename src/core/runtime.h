// The async runtime: a fixed pool for command tasks and a blocking pool that grows on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace tidora {

class Runtime {
 public:
  struct Options {
    unsigned workers = 0;         // 0: one per CPU
    unsigned blocking_cap = 64;   // most blocking threads alive at once
    std::chrono::milliseconds blocking_idle{10000};  // an idle blocking thread retires after this
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `f` on the task pool. An exception thrown by `f` is kept in the future.
  template <typename F>
  auto spawn(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    return submit(tasks_, std::forward<F>(f));
  }

  // Runs `f` on the blocking pool, starting a new thread when none is idle (up to the cap).
  template <typename F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    return submit(blocking_, std::forward<F>(f));
  }

  // Runs `f` as a task and waits for its result on the calling thread.
  template <typename F>
  auto block_on(F&& f) -> std::invoke_result_t<std::decay_t<F>> {
    return spawn(std::forward<F>(f)).get();
  }

  // Lets queued work finish, then joins every thread. Idempotent; the destructor calls it.
  void shutdown();

  unsigned worker_count() const { return worker_count_; }
  std::size_t blocking_thread_count();

 private:
  using Job = std::function<void()>;

  struct Pool {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Job> queue;
    std::list<std::thread> threads;
    std::vector<std::thread::id> retired;
    std::size_t idle = 0;
    std::size_t alive = 0;
    bool stopping = false;
    bool grows = false;   // threads start when work waits for one, up to `cap`
    bool retires = false;  // an idle thread ends after `idle_timeout`
    unsigned cap = 0;
    std::chrono::milliseconds idle_timeout{0};
  };

  template <typename F>
  auto submit(Pool& pool, F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    enqueue(pool, [task] { (*task)(); });
    return future;
  }

  void enqueue(Pool& pool, Job job);
  void start_thread(Pool& pool);  // pool.mutex held
  static void worker_loop(Pool& pool);
  static void reap_retired(Pool& pool);  // pool.mutex held
  static void stop_pool(Pool& pool);

  Pool tasks_;
  Pool blocking_;
  unsigned worker_count_ = 0;
};

// A queue in front of one of the runtime's pools that lets at most `limit` of its jobs run at
// once. The others wait in the queue in order, holding no thread, so that work which can wait
// long (a lock, a child, the user) never takes every thread of a pool. The lane must outlive
// the jobs posted to it.
class TaskLane {
 public:
  enum class Pool { Tasks, Blocking };
  TaskLane(Runtime& runtime, Pool pool, unsigned limit);
  TaskLane(const TaskLane&) = delete;
  TaskLane& operator=(const TaskLane&) = delete;

  void post(std::function<void()> job);

  // Jobs running now, and jobs waiting for a turn.
  unsigned running();
  std::size_t waiting();

 private:
  void start(std::function<void()> job);
  void finished();

  Runtime& runtime_;
  const Pool pool_;
  const unsigned limit_;
  std::mutex mutex_;
  std::deque<std::function<void()>> waiting_;
  unsigned running_ = 0;
};

}  // namespace tidora
