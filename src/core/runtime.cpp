#include "core/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tidora {

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
  worker_count_ = options.workers != 0 ? options.workers : std::max(1u, std::thread::hardware_concurrency());
  // Workers start as tasks come, so a short command that runs one task starts one thread, not
  // one per core; once started they stay.
  tasks_.grows = true;
  tasks_.cap = worker_count_;
  blocking_.grows = true;
  blocking_.retires = true;
  blocking_.cap = std::max(1u, options.blocking_cap);
  blocking_.idle_timeout = options.blocking_idle;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  stop_pool(tasks_);
  stop_pool(blocking_);
}

std::size_t Runtime::blocking_thread_count() {
  std::lock_guard lock(blocking_.mutex);
  return blocking_.alive;
}

void Runtime::enqueue(Pool& pool, Job job) {
  std::unique_lock lock(pool.mutex);
  if (pool.stopping) {
    // Work handed to a runtime that is shutting down would never run and its future would
    // never be ready; that is a programming error.
    std::fputs("[tidora] 运行时已关闭，无法提交任务\n", stderr);
    std::abort();
  }
  pool.queue.push_back(std::move(job));
  if (pool.grows) {
    reap_retired(pool);
    // Every queued job that no idle thread will pick up gets a thread of its own, up to the cap.
    if (pool.queue.size() > pool.idle && pool.alive < pool.cap) start_thread(pool);
  }
  lock.unlock();
  pool.ready.notify_one();
}

void Runtime::start_thread(Pool& pool) {
  ++pool.alive;
  pool.threads.emplace_back([&pool] { worker_loop(pool); });
}

void Runtime::worker_loop(Pool& pool) {
  std::unique_lock lock(pool.mutex);
  while (true) {
    if (pool.queue.empty()) {
      if (pool.stopping) break;
      ++pool.idle;
      bool timed_out = false;
      if (pool.retires) {
        timed_out = !pool.ready.wait_for(lock, pool.idle_timeout,
                                         [&] { return !pool.queue.empty() || pool.stopping; });
      } else {
        pool.ready.wait(lock, [&] { return !pool.queue.empty() || pool.stopping; });
      }
      --pool.idle;
      if (timed_out) {
        // Retire: the thread object is joined later by whoever reaps it.
        pool.retired.push_back(std::this_thread::get_id());
        --pool.alive;
        return;
      }
      continue;
    }
    Job job = std::move(pool.queue.front());
    pool.queue.pop_front();
    lock.unlock();
    job();  // packaged_task keeps any exception in its future
    job = nullptr;
    lock.lock();
  }
  --pool.alive;
}

void Runtime::reap_retired(Pool& pool) {
  if (pool.retired.empty()) return;
  for (auto it = pool.threads.begin(); it != pool.threads.end();) {
    if (std::find(pool.retired.begin(), pool.retired.end(), it->get_id()) != pool.retired.end()) {
      if (it->joinable()) it->join();
      it = pool.threads.erase(it);
    } else {
      ++it;
    }
  }
  pool.retired.clear();
}

void Runtime::stop_pool(Pool& pool) {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(pool.mutex);
    pool.stopping = true;
    threads.swap(pool.threads);
    pool.retired.clear();
  }
  pool.ready.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

TaskLane::TaskLane(Runtime& runtime, Pool pool, unsigned limit)
    : runtime_(runtime), pool_(pool), limit_(std::max(1u, limit)) {}

void TaskLane::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (running_ >= limit_) {
      waiting_.push_back(std::move(job));
      return;
    }
    ++running_;
  }
  start(std::move(job));
}

void TaskLane::start(std::function<void()> job) {
  auto run = [this, job = std::move(job)] {
    try {
      job();
    } catch (...) {
      // The job answers for itself; its turn must still end.
    }
    finished();
  };
  if (pool_ == Pool::Tasks) {
    runtime_.spawn(std::move(run));
  } else {
    runtime_.spawn_blocking(std::move(run));
  }
}

void TaskLane::finished() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  // The turn passes on: `running_` stays as it is.
  start(std::move(next));
}

unsigned TaskLane::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t TaskLane::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace tidora
