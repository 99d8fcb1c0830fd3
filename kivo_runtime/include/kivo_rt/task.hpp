// Task<T>: the lazily started coroutine type of the runtime layer, and the
// per-task machinery (wake state, cancellation, join state) behind spawn().
#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kivo_core/result.hpp"
#include "kivo_rt/detail/wake.hpp"

namespace kivo::rt {

template <class T>
using Unitify = std::conditional_t<std::is_void_v<T>, kivo::Unit, T>;

// Why a task produced no result.
struct JoinError {
  enum class Kind { Cancelled, Panicked };
  Kind kind = Kind::Cancelled;
  std::string message;  // the exception text for Panicked ("unknown panic" when it held none)
  // The task's number, counted from 1 in the order tasks and blocking jobs
  // were spawned in the process; 0 when no task stands behind the handle.
  std::uint64_t task_id = 0;
  // The panic carried text (an exception's what(), a string).
  bool has_message = false;

  static JoinError cancelled() { return {Kind::Cancelled, {}, 0, false}; }
  static JoinError panicked(std::string text) { return {Kind::Panicked, std::move(text), 0, true}; }
  static JoinError panicked(std::optional<std::string> text) {
    if (text) return panicked(std::move(*text));
    return {Kind::Panicked, "unknown panic", 0, false};
  }
  bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
  bool is_panic() const noexcept { return kind == Kind::Panicked; }
  // "task {id} panicked with message {quoted}", "task {id} panicked" or
  // "task {id} was cancelled"; the message in double quotes, with quotes,
  // backslashes and control characters escaped.
  std::string text() const;
  bool operator==(const JoinError&) const = default;
};

// `s` in double quotes, with '"', '\\' and control characters escaped
// (\n, \r, \t, \0, else \u{hex}).
std::string quoted_escaped(std::string_view s);

template <class T>
class Task;

namespace detail {

// Text of the exception held in `e`; "unknown panic" when it is no std::exception.
std::string panic_text(std::exception_ptr e);
// The same, but nothing when the exception carried no text.
std::optional<std::string> panic_message(std::exception_ptr e);
// The next task number (from 1).
std::uint64_t next_task_id() noexcept;

// The part of a suspended coroutine that wants to be polled again.
class Suspension {
 public:
  virtual void resume_after_wake() = 0;

 protected:
  ~Suspension() = default;
};

// Completion side of a task or blocking job: finished flag and join waiters.
class JoinStateBase {
 public:
  JoinStateBase() : task_id_(next_task_id()) {}
  virtual ~JoinStateBase() = default;
  std::uint64_t task_id() const noexcept { return task_id_; }
  bool is_finished() const noexcept { return done_.load(std::memory_order_acquire); }
  virtual void request_abort() = 0;

 protected:
  // Waiter registration; `take` runs under the lock once finished.
  template <class Take>
  bool poll_join(WaitNode& node, const Waker& w, Take&& take) {
    std::lock_guard lk(m_);
    if (done_.load(std::memory_order_relaxed)) {
      waiters_.remove(node);
      take();
      return true;
    }
    waiters_.push_back(node, w);
    return false;
  }
  void unregister(WaitNode& node) {
    std::lock_guard lk(m_);
    waiters_.remove(node);
  }
  // Stores the outcome with `store` under the lock, then wakes every joiner.
  template <class Store>
  void complete(Store&& store) {
    std::lock_guard lk(m_);
    if (done_.load(std::memory_order_relaxed)) return;
    store();
    done_.store(true, std::memory_order_release);
    waiters_.wake_all();
  }

  std::mutex m_;

 private:
  std::uint64_t task_id_;
  WaitQueue waiters_;
  std::atomic<bool> done_{false};
};

template <class T>
class JoinState : public JoinStateBase {
 public:
  using Output = Result<Unitify<T>, JoinError>;

  std::optional<Output> poll_result(WaitNode& node, const Waker& w) {
    std::optional<Output> out;
    poll_join(node, w, [&] {
      if (result_) out.emplace(std::move(*result_));
      else out.emplace(kivo::err(with_id(JoinError::cancelled())));
      result_.reset();
    });
    return out;
  }
  void forget_waiter(WaitNode& node) { unregister(node); }
  void finish(Output r) {
    if (!r.ok()) r = kivo::err(with_id(std::move(r).error()));
    complete([&] { result_.emplace(std::move(r)); });
  }

 private:
  JoinError with_id(JoinError e) const {
    e.task_id = this->task_id();
    return e;
  }
  std::optional<Output> result_;
};

// Scheduling state of one spawned coroutine. The runtime posts run_step() when
// the task is woken; a task runs on one thread at a time.
class TaskCoreBase : public WakeTarget {
 public:
  explicit TaskCoreBase(std::shared_ptr<RuntimeCore> rt);
  ~TaskCoreBase() override;

  void wake() override;

  bool cancel_requested() const noexcept { return cancel_.load(std::memory_order_acquire); }
  void request_cancel();

  // Called by an awaiter after its poll came back empty: the coroutine is now
  // suspended and may be resumed on another thread at once. A wake that came
  // in during the poll reschedules it through the runtime's queue.
  void park(Suspension* s);
  // Suspends for good: the next run_step destroys the frame.
  void park_cancelled();

  Context context() const { return Context(waker_, rt_raw_, nullptr); }

  // Runtime side.
  void bind_self();  // after make_shared: waker, first schedule
  // Makes the task run on the thread that waits on `driver` (block_on)
  // instead of the runtime's workers.
  void set_local_driver(std::shared_ptr<WakeTarget> driver);
  // Queues run_step() on the task's executor (workers or its local driver).
  void post_self();
  bool take_local_pending() noexcept { return local_pending_.exchange(false, std::memory_order_acq_rel); }
  void run_step();
  // Destroys the frame unless a thread runs the task right now.
  bool try_destroy_at_shutdown();
  virtual void on_root_final() = 0;

  // Runtime registry links (guarded by the runtime's registry lock).
  std::shared_ptr<TaskCoreBase> reg_self;
  TaskCoreBase* reg_prev = nullptr;
  TaskCoreBase* reg_next = nullptr;

 protected:
  virtual void resume_root() = 0;
  virtual void destroy_frame(JoinError why) = 0;
  void mark_done();

 private:
  enum class St : std::uint8_t { Idle, Scheduled, Running, Suspended, Done };
  void fail_with_panic(std::exception_ptr e);

  std::mutex m_;
  St st_ = St::Idle;
  bool notified_ = false;
  bool started_ = false;
  Suspension* susp_ = nullptr;
  std::atomic<bool> cancel_{false};
  std::weak_ptr<RuntimeCore> rt_;
  RuntimeCore* rt_raw_;
  Waker waker_;
  std::shared_ptr<WakeTarget> local_;
  std::atomic<bool> local_pending_{false};
};

struct PromiseBase;

// Adapter that drives a Pollable from a coroutine.
template <class F>
class PollAwaiter final : public Suspension {
 public:
  using Output = OutputOf<F>;
  PollAwaiter(F&& f, TaskCoreBase* core) : fut_(std::forward<F>(f)), core_(core) {}
  PollAwaiter(const PollAwaiter&) = delete;
  PollAwaiter& operator=(const PollAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    h_ = h;
    return drive();
  }
  Output await_resume() { return std::move(*out_); }

  void resume_after_wake() override {
    if (!drive()) h_.resume();
  }

 private:
  // true: stays suspended; false: the output is ready.
  bool drive() {
    if (core_->cancel_requested()) {
      core_->park_cancelled();
      return true;
    }
    Context cx = core_->context();
    out_ = fut_.poll(cx);
    if (out_) return false;
    core_->park(this);
    return true;
  }

  F fut_;
  TaskCoreBase* core_;
  std::optional<Output> out_;
  std::coroutine_handle<> h_;
};

template <class U>
class TaskAwaiter;

struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    auto& p = h.promise();
    if (p.continuation) return p.continuation;
    p.core->on_root_final();  // destroys this frame
    return std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

struct PromiseBase {
  TaskCoreBase* core = nullptr;
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }

  template <Pollable F>
  PollAwaiter<F> await_transform(F&& f) {
    return PollAwaiter<F>(std::forward<F>(f), core);
  }
  template <class U>
  TaskAwaiter<U> await_transform(Task<U>&& t);
  // Only Tasks and this layer's futures may be awaited inside a Task.
  template <class X>
  void await_transform(X&&) = delete;
};

template <class T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() { return std::move(*value); }
};
template <>
struct ValuePromise<void> : PromiseBase {
  void return_void() noexcept {}
  void take() noexcept {}
};

template <class T>
class SpawnedTask;

}  // namespace detail

// A coroutine that starts when awaited, spawned or blocked on. Move-only.
template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::ValuePromise<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  Handle release() noexcept { return std::exchange(h_, {}); }

 private:
  explicit Task(Handle h) : h_(h) {}
  template <class U>
  friend class detail::TaskAwaiter;
  Handle h_;
};

namespace detail {

template <class U>
class TaskAwaiter {
 public:
  explicit TaskAwaiter(Task<U>&& t) : task_(std::move(t)) {}
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
    auto& cp = task_.h_.promise();
    cp.core = parent.promise().core;
    cp.continuation = parent;
    return task_.h_;
  }
  U await_resume() {
    auto& p = task_.h_.promise();
    if (p.exception) std::rethrow_exception(p.exception);
    return p.take();
  }

 private:
  Task<U> task_;
};

template <class U>
TaskAwaiter<U> PromiseBase::await_transform(Task<U>&& t) {
  return TaskAwaiter<U>(std::move(t));
}

template <class T>
class SpawnedTask final : public TaskCoreBase, public JoinState<T> {
 public:
  SpawnedTask(std::shared_ptr<RuntimeCore> rt, typename Task<T>::Handle h) : TaskCoreBase(std::move(rt)), h_(h) {
    h_.promise().core = this;
  }
  ~SpawnedTask() override {
    if (h_) h_.destroy();
  }

  void request_abort() override { request_cancel(); }

  void on_root_final() override {
    auto h = std::exchange(h_, {});
    auto& p = h.promise();
    std::optional<typename JoinState<T>::Output> r;
    if (p.exception) {
      r.emplace(kivo::err(JoinError::panicked(panic_message(p.exception))));
    } else if constexpr (std::is_void_v<T>) {
      r.emplace(kivo::Unit{});
    } else {
      r.emplace(p.take());
    }
    h.destroy();
    this->finish(std::move(*r));
    mark_done();
  }

 protected:
  void resume_root() override { h_.resume(); }
  void destroy_frame(JoinError why) override {
    if (auto h = std::exchange(h_, {})) h.destroy();
    this->finish(kivo::err(std::move(why)));
    mark_done();
  }

 private:
  typename Task<T>::Handle h_;
};

}  // namespace detail
}  // namespace kivo::rt
