// Worker: one named thread that runs posted tasks in order, and timed tasks at
// their deadlines. Each session has one for its callbacks and one for its timers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kivo::zenoh::detail {

class Worker {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  // `name` is the thread's name as the system shows it (at most 15 bytes).
  explicit Worker(const char* name);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // False (and the task dropped) once the worker is stopping.
  bool post(Task task);
  bool post_at(Clock::time_point deadline, Task task);

  // Drops every pending task and ends the thread. Waits for the task running now,
  // unless called from that task (the thread then ends right after it returns).
  void stop();
  bool in_worker_thread() const noexcept { return std::this_thread::get_id() == thread_id_; }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Task> tasks;
    std::multimap<Clock::time_point, Task> timed;
    bool stopping = false;
    std::atomic<bool> stopped{false};  // stopping, readable without the lock
    bool stop_seen() const noexcept { return stopped.load(std::memory_order_relaxed); }
    bool sleeping = false;  // the thread waits on cv: only then does a post notify it
    // The time the thread sleeps until (max while no timed task): a post_at earlier than it notifies.
    Clock::time_point wake_at = Clock::time_point::max();
  };
  static void run(const std::shared_ptr<State>& st);

  std::shared_ptr<State> st_;
  std::mutex stop_m_;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace kivo::zenoh::detail
