#include "worker.hpp"

#include <pthread.h>

#include <utility>

namespace kivo::zenoh::detail {

Worker::Worker(const char* name) : st_(std::make_shared<State>()) {
  thread_ = std::thread([st = st_] { run(st); });
  thread_id_ = thread_.get_id();
  // Named from here rather than by the thread itself, so the name is in place when the constructor returns.
  pthread_setname_np(thread_.native_handle(), name);
}

Worker::~Worker() { stop(); }

bool Worker::post(Task task) {
  bool wake = false;
  {
    std::lock_guard lk(st_->m);
    if (st_->stopping) return false;
    st_->tasks.push_back(std::move(task));
    wake = std::exchange(st_->sleeping, false);
  }
  if (wake) st_->cv.notify_one();
  return true;
}

bool Worker::post_at(Clock::time_point deadline, Task task) {
  bool wake = false;
  {
    std::lock_guard lk(st_->m);
    if (st_->stopping) return false;
    st_->timed.emplace(deadline, std::move(task));
    wake = st_->sleeping && deadline < st_->wake_at;
    if (wake) st_->sleeping = false;
  }
  if (wake) st_->cv.notify_one();
  return true;
}

void Worker::stop() {
  std::deque<Task> dropped;
  std::multimap<Clock::time_point, Task> dropped_timed;
  {
    std::lock_guard lk(st_->m);
    st_->stopping = true;
    st_->stopped.store(true, std::memory_order_relaxed);
    dropped.swap(st_->tasks);
    dropped_timed.swap(st_->timed);
  }
  st_->cv.notify_all();
  // Dropped tasks release what they hold (query handles finish their queries) outside the lock.
  dropped.clear();
  dropped_timed.clear();
  std::lock_guard lk(stop_m_);
  if (!thread_.joinable()) return;
  if (in_worker_thread()) {
    thread_.detach();  // the thread owns its state and ends once the current task returns
  } else {
    thread_.join();
  }
}

void Worker::run(const std::shared_ptr<State>& st) {
  std::deque<Task> batch;
  std::unique_lock lk(st->m);
  while (!st->stopping) {
    if (!st->tasks.empty()) {
      // Every task queued now runs in this pass, one lock and no wake-up per task.
      batch.swap(st->tasks);
      lk.unlock();
      while (!batch.empty()) {
        batch.front()();
        batch.pop_front();
        if (!batch.empty() && st->stop_seen()) break;
      }
      batch.clear();  // what stop() left to run is dropped, as the queued tasks are
      lk.lock();
    } else if (!st->timed.empty() && st->timed.begin()->first <= Clock::now()) {
      Task task = std::move(st->timed.begin()->second);
      st->timed.erase(st->timed.begin());
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
    } else {
      st->sleeping = true;
      if (!st->timed.empty()) {
        st->wake_at = st->timed.begin()->first;  // a copy: stop() may free the entry while this waits
        st->cv.wait_until(lk, st->wake_at);
      } else {
        st->wake_at = Clock::time_point::max();
        st->cv.wait(lk);
      }
      st->sleeping = false;
    }
  }
}

}  // namespace kivo::zenoh::detail
