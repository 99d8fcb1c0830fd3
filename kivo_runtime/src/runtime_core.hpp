// The state behind a runtime's handles: its asio io_context, its named
// workers, the helper workers of blocking sections, the blocking pool, the
// registry of its tasks and their shutdown.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <latch>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/defer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "deadlines.hpp"
#include "kivo_rt/blocking_job.hpp"
#include "kivo_rt/flavor.hpp"
#include "kivo_rt/log_targets.hpp"
#include "kivo_rt/task.hpp"
#include "thread_context.hpp"

namespace kivo::rt::detail {

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  RuntimeCore(std::string name, Flavor flavor, std::size_t max_blocking);
  ~RuntimeCore() = default;

  asio::io_context& io() noexcept { return io_; }
  Deadlines& deadlines() noexcept { return deadlines_; }
  const std::string& name() const noexcept { return name_; }
  Flavor flavor() const noexcept { return flavor_; }

  // Returns once every worker runs and carries its name.
  void start_workers(std::size_t n);

  // For a runtime kept until the process exits, from the exit handler: no
  // worker may run a step while static objects are destroyed (asio's error
  // categories among them), so the workers and helpers are stopped and joined
  // (a bounded wait: one that cannot leave is left running). Once it holds
  // the helpers, a blocking section starts none: nothing would join it. No
  // task is destroyed: their frames may hold objects already gone.
  void stop_workers_at_exit();

  // ---- tasks ----
  bool register_task(const std::shared_ptr<TaskCoreBase>& t) {
    std::lock_guard lk(reg_m_);
    if (closed_) return false;
    t->reg_self = t;
    t->reg_prev = nullptr;
    t->reg_next = reg_head_;
    if (reg_head_) reg_head_->reg_prev = t.get();
    reg_head_ = t.get();
    return true;
  }
  std::shared_ptr<TaskCoreBase> unregister_task(TaskCoreBase& t) {
    std::lock_guard lk(reg_m_);
    if (!t.reg_self) return {};
    if (t.reg_prev) t.reg_prev->reg_next = t.reg_next;
    else reg_head_ = t.reg_next;
    if (t.reg_next) t.reg_next->reg_prev = t.reg_prev;
    t.reg_prev = t.reg_next = nullptr;
    return std::move(t.reg_self);
  }
  void post_task(std::shared_ptr<TaskCoreBase> t) {
    if ((tl_waking_after_io || tl_continuing) && tl_ctx.rt == this && tl_ctx.worker) {
      // This thread's own queue: the task runs here once the handler returns,
      // behind what is queued already, and no other worker is woken for it
      // (a task that goes on stays where it ran, which is warm).
      asio::defer(io_, [t = std::move(t)] { t->run_step(); });
      return;
    }
    asio::post(io_, [t = std::move(t)] { t->run_step(); });
  }

  // ---- blocking sections ----
  bool add_helper();
  void retire_helper() { retire_.fetch_add(1); }

  // ---- blocking pool ----
  void submit_blocking(std::shared_ptr<BlockingJobBase> job);

  // ---- current-thread driving ----
  void drive(JoinStateBase& until);

  // ---- shutdown ----
  void shutdown(bool wait);

 private:
  struct Helper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };

  void worker_main(std::latch& started);
  void helper_main(Helper& h);
  // A retired helper leaves the runtime's list for the orphan threads, which
  // join it once it has ended, also when this runtime is never shut down.
  // False once shutdown has taken the list: shutdown joins it then.
  bool hand_over_retired(Helper& h);
  void reap_helpers_locked(std::list<Helper>& out);
  void blocking_main();

  // Destroys the frames of tasks nobody runs; with `all` also of those that
  // were running (only once no thread can run them any more).
  void destroy_tasks(bool all);
  void finish_shutdown();

  asio::io_context io_;
  Deadlines deadlines_{io_};
  std::string name_;
  Flavor flavor_;
  std::size_t max_blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;

  std::mutex reg_m_;
  TaskCoreBase* reg_head_ = nullptr;
  bool closed_ = false;

  static constexpr auto kExitStopLimit = std::chrono::seconds(2);
  std::atomic<int> running_workers_{0};
  std::atomic<int> running_pool_{0};  // blocking-pool threads that have not left
  std::mutex thr_m_;
  std::vector<std::thread> workers_;
  std::list<Helper> helpers_;
  bool helpers_taken_ = false;  // the exit stop holds the helpers it joins: no new one
  std::atomic<int> retire_{0};

  std::mutex bp_m_;
  std::condition_variable bp_cv_;
  std::deque<std::shared_ptr<BlockingJobBase>> bp_queue_;
  std::vector<std::thread> bp_threads_;
  std::size_t bp_idle_ = 0;
  bool bp_stop_ = false;

  std::mutex drive_m_;
  std::atomic<bool> shutdown_started_{false};
  std::atomic<bool> deferred_finish_{false};
};

}  // namespace kivo::rt::detail
