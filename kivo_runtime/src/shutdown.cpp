// Shutting a runtime down: at its drop (in the background when it cannot
// wait), and for a runtime kept until the process exits, the exit handler
// that stops its workers.
#include <algorithm>
#include <cstdlib>
#include <exception>

#include "kivo_rt/detail/exit_stop_hooks.hpp"
#include "kivo_rt/error_categories.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "orphan_threads.hpp"
#include "runtime_core.hpp"

namespace kivo::rt {
namespace detail {
namespace {

std::atomic<void (*)()> exit_threads_taken_hook{nullptr};
std::atomic<void (*)(std::size_t)> exit_stopped_hook{nullptr};

}  // namespace

void set_exit_stop_hooks(ExitStopHooks hooks) noexcept {
  exit_threads_taken_hook.store(hooks.threads_taken);
  exit_stopped_hook.store(hooks.stopped);
}

void RuntimeCore::shutdown(bool wait) {
  if (shutdown_started_.exchange(true)) return;
  guard_.reset();
  io_.stop();
  std::deque<std::shared_ptr<BlockingJobBase>> queued;
  {
    std::lock_guard lk(bp_m_);
    bp_stop_ = true;
    queued.swap(bp_queue_);
  }
  bp_cv_.notify_all();
  for (auto& j : queued) j->cancel();
  queued.clear();

  const bool own_thread = tl_ctx.rt == this;
  if (own_thread && tl_ctx.flavor == Flavor::CurrentThread) {
    // Dropped from inside our own block_on: the driver finishes once its
    // current step has returned.
    deferred_finish_.store(true);
    return;
  }
  if (own_thread || !wait) {
    try {
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread thread([self = shared_from_this(), done]() mutable {
        set_current_thread_name("kivo-rt-shutdown");
        self->finish_shutdown();
        self.reset();
        done->store(true);
      });
      OrphanThreads::get().add(std::move(thread), std::move(done));
      return;
    } catch (const std::exception& e) {
      KIVO_ERROR(log_target::kRuntime, "Runtime {}: cannot start the shutdown thread: {}", name_, e.what());
      if (own_thread) return;  // leaking beats joining ourselves
    }
  }
  finish_shutdown();
}

void RuntimeCore::destroy_tasks(bool all) {
  {
    std::lock_guard lk(reg_m_);
    closed_ = true;
  }
  for (;;) {
    std::vector<std::shared_ptr<TaskCoreBase>> tasks;
    {
      std::lock_guard lk(reg_m_);
      for (TaskCoreBase* t = reg_head_; t; t = t->reg_next) tasks.push_back(t->reg_self);
    }
    bool progress = false;
    for (auto& t : tasks) progress = t->try_destroy_at_shutdown() || progress;
    if (!all) return;
    if (!progress) {
      // Only tasks driven by block_on on other threads are left, running
      // right now: they end themselves at their next await.
      for (auto& t : tasks) t->request_cancel();
      return;
    }
  }
}

void RuntimeCore::finish_shutdown() {
  // Tasks that are not on a thread right now can go at once; this also ends
  // block_on calls of our workers that wait for one of our tasks.
  destroy_tasks(false);
  std::vector<std::thread> threads;
  std::list<Helper> helpers;
  {
    std::lock_guard lk(thr_m_);
    threads.swap(workers_);
    helpers.swap(helpers_);
  }
  {
    std::lock_guard lk(bp_m_);
    for (auto& t : bp_threads_) threads.push_back(std::move(t));
    bp_threads_.clear();
  }
  for (auto& t : threads) t.join();
  for (auto& h : helpers) h.thread.join();
  std::lock_guard lk(drive_m_);
  destroy_tasks(true);
}

void RuntimeCore::stop_workers_at_exit() {
  io_.stop();
  std::vector<std::thread> threads;
  std::deque<std::shared_ptr<BlockingJobBase>> queued;
  {
    std::lock_guard lk(bp_m_);
    bp_stop_ = true;
    queued.swap(bp_queue_);
    threads.swap(bp_threads_);
  }
  bp_cv_.notify_all();
  for (auto& j : queued) j->cancel();
  queued.clear();
  std::list<Helper> helpers;
  {
    std::lock_guard lk(thr_m_);
    for (auto& t : workers_) threads.push_back(std::move(t));
    workers_.clear();
    helpers.swap(helpers_);
    helpers_taken_ = true;
  }
  if (auto* hook = exit_threads_taken_hook.load()) hook();
  const auto give_up = std::chrono::steady_clock::now() + kExitStopLimit;
  const auto all_left = [&] {
    return running_workers_.load() == 0 && running_pool_.load() == 0 &&
           std::all_of(helpers.begin(), helpers.end(), [](const Helper& h) { return h.done->load(); });
  };
  while (!all_left() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool left = all_left();
  for (auto& t : threads) left ? t.join() : t.detach();
  for (auto& h : helpers) left ? h.thread.join() : h.thread.detach();
  if (auto* hook = exit_stopped_hook.load()) {
    std::size_t threads_left = 0;
    {
      std::lock_guard lk(thr_m_);
      threads_left += workers_.size() + helpers_.size();
    }
    {
      std::lock_guard lk(bp_m_);
      threads_left += bp_threads_.size();
    }
    hook(threads_left);
  }
}

}  // namespace detail

namespace {

// The runtimes kept until the process exits; the exit handler stops their
// workers.
class KeptRuntimes {
 public:
  static KeptRuntimes& get() {
    static auto* kept = new KeptRuntimes();  // never destroyed: the exit handler uses it
    return *kept;
  }

  void add(const Runtime* runtime, std::shared_ptr<detail::RuntimeCore> core) {
    std::lock_guard lk(m_);
    runtimes_.push_back(runtime);
    cores_.push_back(std::move(core));
    if (!exit_handler_) {
      io::make_error_categories();
      exit_handler_ = std::atexit([] { get().stop_all(); }) == 0;
    }
  }

 private:
  void stop_all() {
    std::vector<std::shared_ptr<detail::RuntimeCore>> cores;
    {
      std::lock_guard lk(m_);
      cores = cores_;
    }
    for (auto& c : cores) c->stop_workers_at_exit();
  }

  std::mutex m_;
  std::vector<const Runtime*> runtimes_;  // kept, never destroyed
  std::vector<std::shared_ptr<detail::RuntimeCore>> cores_;
  bool exit_handler_ = false;
};

}  // namespace

Runtime& keep_until_exit(Runtime runtime) {
  auto* kept = new Runtime(std::move(runtime));
  kept->stop_workers_at_exit();
  return *kept;
}

void Runtime::stop_workers_at_exit() const {
  if (handle_.core_) KeptRuntimes::get().add(this, handle_.core_);
}

Runtime::~Runtime() { shutdown(true); }

void Runtime::shutdown_background() && { shutdown(false); }

void Runtime::shutdown(bool wait) noexcept {
  if (!handle_.core_) return;
  try {
    handle_.core_->shutdown(wait);
  } catch (...) {
  }
  handle_.core_.reset();
}

}  // namespace kivo::rt
