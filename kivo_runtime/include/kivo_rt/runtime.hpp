// Runtimes, task spawning, join handles and blocking entry points.
//
// The runtime layer is our own small layer over standalone asio with C++20
// coroutines; asio stays inside the library. Work is written as Task<T>
// coroutines that await this layer's futures (channels, timers, join handles,
// select) and other Tasks.
//
// Coroutine rules (g++ 12):
//  - A Task starts only when awaited, spawned or blocked on, so every parameter
//    of a coroutine is taken by value: a reference or string_view parameter
//    dangles once the caller's full expression ends.
//  - No capturing lambda is itself a coroutine: the closure (and its captures)
//    is gone before the body runs. Use a free or static function with by-value
//    parameters; a captureless lambda with by-value parameters is fine.
//  - Await into a named local (`auto r = co_await rx.recv();`) instead of using
//    `co_await` inside a larger expression, a function argument, a condition or
//    a braced initializer; g++ 12 miscompiles some of those forms.
//  - Make a future whose arguments are temporaries with destructors in a
//    named local first (`auto s = tx.send(Cmd{...}); auto r = co_await s;`):
//    with `co_await tx.send(Cmd{...})` g++ 12 destroys what the temporary
//    owned although it was moved into the future.
//  - Inside a Task only Tasks and this layer's futures can be awaited.
//  - Cancellation (JoinHandle::abort, runtime shutdown) destroys the coroutine
//    frames at their current await: destructors run, nothing after the await
//    does. Hold resources in RAII objects.
//  - Nothing escapes a task: an exception leaving a spawned task becomes
//    JoinError::Panicked with its text.
//  - A future borrows the object it came from (rx.recv() borrows rx): keep the
//    object alive and in place while the future exists.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kivo_rt/blocking_job.hpp"
#include "kivo_rt/flavor.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_rt/wait_blocking.hpp"

namespace kivo::rt {

struct RuntimeError {
  std::string message;
};

// Called from a poll that stays pending on a wake-up expected within
// microseconds (an answer over loopback): the thread that drives the task in
// block_on then checks its wake-up flag for up to `budget` before it goes to
// sleep, once, since sleeping and being woken would cost more than the wait.
// Workers and other waits ignore it.
void spin_before_park(std::chrono::nanoseconds budget) noexcept;

// Linux keeps at most 15 bytes of a thread name. Every named thread of the SDK
// goes through this cut: the first 15 bytes, backed off to a UTF-8 boundary.
std::string os_thread_name(std::string_view name);
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

template <class T>
class JoinHandle;

namespace detail {

std::shared_ptr<RuntimeCore> current_runtime() noexcept;
void submit_task(RuntimeCore& rt, std::shared_ptr<TaskCoreBase> task);
Flavor runtime_flavor(const RuntimeCore& rt) noexcept;
const std::string& runtime_name(const RuntimeCore& rt) noexcept;
// Runs a current-thread runtime on the calling thread until `until` finishes
// (or the runtime is shut down).
void drive_current_thread(RuntimeCore& rt, JoinStateBase& until);
// Runs `task` on the calling thread, inside `rt`'s context, until it finishes.
void drive_local(RuntimeCore& rt, const std::shared_ptr<TaskCoreBase>& task, const JoinStateBase& done);

void submit_blocking(RuntimeCore& rt, std::shared_ptr<BlockingJobBase> job);

template <class T>
JoinHandle<T> spawn_on(const std::shared_ptr<RuntimeCore>& rt, Task<T> t);

}  // namespace detail

// Result of a spawned task. Awaiting it (`co_await handle`, once) yields the
// task's value or a JoinError; dropping it detaches the task.
template <class T>
class JoinHandle {
 public:
  using Output = Result<Unitify<T>, JoinError>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&& o) noexcept : st_(std::move(o.st_)) {
    if (st_) st_->forget_waiter(o.node_);
  }
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      if (st_) st_->forget_waiter(node_);
      if (o.st_) o.st_->forget_waiter(o.node_);
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~JoinHandle() {
    if (st_) st_->forget_waiter(node_);
  }

  // Cancels the task at its next await (a running blocking job is not stopped;
  // one that has not started yet never runs).
  void abort() const {
    if (st_) st_->request_abort();
  }
  bool is_finished() const noexcept { return !st_ || st_->is_finished(); }

  std::optional<Output> poll(Context& cx) {
    if (!st_) return ready<Output>(kivo::err(JoinError::cancelled()));
    return st_->poll_result(node_, cx.waker());
  }

 private:
  std::shared_ptr<detail::JoinState<T>> st_;
  detail::WaitNode node_;
};

// A cheap, copyable reference to a runtime.
class Handle {
 public:
  // The runtime of the calling thread (worker, blocking-pool thread, or a
  // thread inside block_on of a current-thread runtime).
  static std::optional<Handle> try_current();

  template <class T>
  JoinHandle<T> spawn(Task<T> t) const {
    return detail::spawn_on(core_, std::move(t));
  }

  // Runs `f` on the runtime's blocking pool.
  template <class F>
  JoinHandle<std::invoke_result_t<F&>> spawn_blocking(F f) const {
    using R = std::invoke_result_t<F&>;
    auto job = std::make_shared<detail::BlockingJob<R, F>>(std::move(f));
    detail::submit_blocking(*core_, job);
    return JoinHandle<R>(std::move(job));
  }

  // Runs `t` to completion on the calling thread, inside this runtime's
  // context (tasks it spawns go to the workers), and returns its result.
  // Allowed from plain threads, blocking-pool threads and workers of a
  // multi-thread runtime (also of this one); refused on a current-thread
  // runtime's thread. If the runtime shuts down meanwhile, the task is
  // cancelled and so is the result.
  template <class T>
  Result<Unitify<T>, BlockOnError> block_on(Task<T> t) const {
    if (current_flavor() == Flavor::CurrentThread) return kivo::err(BlockOnError::current_thread_runtime());
    auto st = std::make_shared<detail::SpawnedTask<T>>(core_, t.release());
    JoinHandle<T> jh(st);
    {
      detail::BlockingSection section;
      if (flavor() == Flavor::CurrentThread) {
        detail::submit_task(*core_, st);
        detail::drive_current_thread(*core_, *st);
      } else {
        detail::drive_local(*core_, st, *st);
      }
    }
    st.reset();
    auto joined = KIVO_TRY(wait_blocking(jh));
    return KIVO_TRY(std::move(joined).map_err([](const JoinError& e) { return BlockOnError::from(e); }));
  }

  Flavor flavor() const noexcept { return detail::runtime_flavor(*core_); }
  const std::string& name() const noexcept { return detail::runtime_name(*core_); }
  bool operator==(const Handle& o) const noexcept { return core_ == o.core_; }

 private:
  friend class Runtime;
  explicit Handle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::RuntimeCore> core_;
};

struct RuntimeOptions {
  std::string thread_name = "kivo-rt-worker";  // workers and blocking threads
  std::size_t worker_threads = 0;              // 0: one per CPU
  std::size_t max_blocking_threads = 64;
};

// Owner of a runtime: dropping it shuts the runtime down. Shutdown stops the
// workers, waits for running blocking jobs, and cancels every task left
// (their frames are destroyed, joiners get JoinError::Cancelled). Dropped on
// one of its own threads it shuts down in the background instead.
class Runtime {
 public:
  // Named worker threads, timers and I/O, plus a blocking pool.
  static Result<Runtime, RuntimeError> multi_thread(RuntimeOptions options = {});
  // No workers: tasks run only on a thread inside block_on.
  static Result<Runtime, RuntimeError> current_thread(std::string name = "kivo-rt");

  Runtime(Runtime&& o) noexcept = default;
  Runtime& operator=(Runtime&& o) noexcept;
  ~Runtime();

  const Handle& handle() const noexcept { return handle_; }

  template <class T>
  JoinHandle<T> spawn(Task<T> t) const {
    return handle_.spawn(std::move(t));
  }
  template <class F>
  auto spawn_blocking(F f) const {
    return handle_.spawn_blocking(std::move(f));
  }
  template <class T>
  Result<Unitify<T>, BlockOnError> block_on(Task<T> t) const {
    return handle_.block_on(std::move(t));
  }

  // Shuts down without waiting for workers and blocking jobs.
  void shutdown_background() &&;

 private:
  friend Runtime& keep_until_exit(Runtime runtime);
  // Registers the workers to be stopped by the exit handler.
  void stop_workers_at_exit() const;
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core) : handle_(std::move(core)) {}
  void shutdown(bool wait) noexcept;
  Handle handle_;
};

// Keeps `runtime` until the process exits: it is never destroyed, and an
// exit handler stops its workers (waiting at most two seconds, destroying no
// task) before the static objects their work may use are destroyed. For the
// process-wide runtimes.
Runtime& keep_until_exit(Runtime runtime);

namespace detail {
template <class T>
JoinHandle<T> spawn_on(const std::shared_ptr<RuntimeCore>& rt, Task<T> t) {
  auto st = std::make_shared<SpawnedTask<T>>(rt, t.release());
  JoinHandle<T> jh(st);
  if (rt) submit_task(*rt, std::move(st));
  else st->try_destroy_at_shutdown();
  return jh;
}
}  // namespace detail

// Spawns on the calling thread's runtime; outside any runtime the task is
// dropped and its handle reports JoinError::Cancelled.
template <class T>
JoinHandle<T> spawn(Task<T> t) {
  return detail::spawn_on(detail::current_runtime(), std::move(t));
}

// spawn_blocking on the calling thread's runtime (cancelled outside any).
template <class F>
JoinHandle<std::invoke_result_t<F&>> spawn_blocking(F f) {
  if (auto h = Handle::try_current()) return h->spawn_blocking(std::move(f));
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<detail::BlockingJob<R, F>>(std::move(f));
  job->cancel();
  return JoinHandle<R>(std::move(job));
}

// A future that gives other tasks a turn once.
struct YieldNow {
  using Output = kivo::Unit;
  bool yielded = false;
  std::optional<Output> poll(Context& cx) {
    if (yielded) return Output{};
    yielded = true;
    cx.waker().wake();
    return std::nullopt;
  }
};
inline YieldNow yield_now() { return {}; }

}  // namespace kivo::rt
