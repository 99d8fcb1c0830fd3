#include "worker.hpp"

#include <pthread.h>

namespace kivo::zenoh::detail {

Worker::Worker(const char* name) : st_(std::make_shared<State>()) {
  thread_ = std::thread([st = st_] { run(st); });
  thread_id_ = thread_.get_id();
  // Named from here rather than by the thread itself, so the name is in place when the constructor returns.
  pthread_setname_np(thread_.native_handle(), name);
}

Worker::~Worker() { stop(); }

bool Worker::post(Task task) {
  {
    std::lock_guard lk(st_->m);
    if (st_->stopping) return false;
    st_->tasks.push_back(std::move(task));
  }
  st_->cv.notify_one();
  return true;
}

bool Worker::post_at(Clock::time_point deadline, Task task) {
  {
    std::lock_guard lk(st_->m);
    if (st_->stopping) return false;
    st_->timed.emplace(deadline, std::move(task));
  }
  st_->cv.notify_one();
  return true;
}

void Worker::stop() {
  std::deque<Task> dropped;
  std::multimap<Clock::time_point, Task> dropped_timed;
  {
    std::lock_guard lk(st_->m);
    st_->stopping = true;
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
  std::unique_lock lk(st->m);
  while (!st->stopping) {
    Task task;
    if (!st->tasks.empty()) {
      task = std::move(st->tasks.front());
      st->tasks.pop_front();
    } else if (!st->timed.empty() && st->timed.begin()->first <= Clock::now()) {
      task = std::move(st->timed.begin()->second);
      st->timed.erase(st->timed.begin());
    } else if (!st->timed.empty()) {
      const auto deadline = st->timed.begin()->first;  // a copy: stop() may free the entry while this waits
      st->cv.wait_until(lk, deadline);
      continue;
    } else {
      st->cv.wait(lk);
      continue;
    }
    lk.unlock();
    task();
    task = nullptr;
    lk.lock();
  }
}

}  // namespace kivo::zenoh::detail
