// Wake-up plumbing shared by every waitable of the runtime layer: wakers, the
// intrusive wait queue the channels keep their waiters in, and the poll context.
// No asio in here; the timer part is an opaque slot implemented in the library.
#pragma once

#include <array>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivo::rt {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

namespace detail {

class RuntimeCore;
class TimerImpl;

// Something that can be told "poll me again": a task, or a thread parked in a
// blocking wait.
class WakeTarget : public std::enable_shared_from_this<WakeTarget> {
 public:
  virtual ~WakeTarget() = default;
  virtual void wake() = 0;
};

}  // namespace detail

// A weak reference to whoever waits; waking a target that is gone does nothing.
class Waker {
 public:
  Waker() = default;
  explicit Waker(std::weak_ptr<detail::WakeTarget> target) : target_(std::move(target)) {}
  void wake() const {
    if (auto t = target_.lock()) t->wake();
  }

 private:
  std::weak_ptr<detail::WakeTarget> target_;
};

namespace detail {

// How a waiter was woken through its queue.
enum class Notified : std::uint8_t { No = 0, One = 1, All = 2 };

// A waiter's entry in a wait queue. It lives inside the waiting future; only
// the holder of the queue's lock touches the links. A copied or moved node
// starts unlinked: a future that moves hands its place over with
// WaitQueue::replace under the lock.
struct WaitNode {
  WaitNode() = default;
  WaitNode(const WaitNode&) : WaitNode() {}
  WaitNode(WaitNode&& o) noexcept : WaitNode() {
    assert(!o.linked);
    (void)o;
  }
  WaitNode& operator=(const WaitNode&) = delete;
  WaitNode& operator=(WaitNode&&) = delete;

  Waker waker;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  Notified notified = Notified::No;
};

// Wakers collected under a lock, to be woken once it is released: a thread
// woken while the lock is still held would only block on it again.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;

  void add(Waker&& w) {
    if (n_ < kInline) inline_[n_++] = std::move(w);
    else more_.push_back(std::move(w));
  }
  // Wakes each once, in the order added.
  void wake() {
    for (std::size_t i = 0; i < n_; ++i) inline_[i].wake();
    for (const auto& w : more_) w.wake();
    n_ = 0;
    more_.clear();
  }
  // Hands every waker over to `to`, leaving this empty.
  void move_into(Wakeups& to) {
    for (std::size_t i = 0; i < n_; ++i) to.add(std::move(inline_[i]));
    for (auto& w : more_) to.add(std::move(w));
    n_ = 0;
    more_.clear();
  }

 private:
  static constexpr std::size_t kInline = 4;
  std::array<Waker, kInline> inline_{};
  std::size_t n_ = 0;
  std::vector<Waker> more_;
};

// The slot of the wake batch open on the calling thread. Defined out of line
// on purpose: a coroutine resumed on another thread must reach the slot of the
// thread it now runs on, and a compiler may keep the address of an inline
// thread_local across a suspension (clang does).
[[gnu::noinline]] Wakeups*& current_wake_batch() noexcept;

// While a WakeBatch lives on a thread, the wake-ups that the channels hand to
// it (Wakeups::wake_or_hold) are held and made when the outermost batch of
// the thread ends, so a burst of sends wakes each waiter once. A batch must
// not live across a suspension (co_await): the task may resume elsewhere.
class WakeBatch {
 public:
  WakeBatch() noexcept : outer_(current_wake_batch() == nullptr) {
    if (outer_) current_wake_batch() = &held_;
  }
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch() {
    if (!outer_) return;
    current_wake_batch() = nullptr;
    held_.wake();
  }
  // The batch open on this thread, if any.
  static Wakeups* current() noexcept { return current_wake_batch(); }

 private:
  Wakeups held_;
  bool outer_;
};

// Wakes `woken` now, or hands its wakers to the batch open on this thread.
inline void wake_or_hold(Wakeups& woken) {
  if (Wakeups* batch = WakeBatch::current()) woken.move_into(*batch);
  else woken.wake();
}

// FIFO of waiters. All calls happen under the lock of the structure that owns it.
class WaitQueue {
 public:
  bool empty() const noexcept { return head_ == nullptr; }

  // Links the node at the back (or refreshes its waker when already linked).
  void push_back(WaitNode& n, const Waker& w) {
    n.waker = w;
    if (n.linked) return;
    n.notified = Notified::No;
    n.prev = tail_;
    n.next = nullptr;
    if (tail_) tail_->next = &n;
    else head_ = &n;
    tail_ = &n;
    n.linked = true;
  }

  void remove(WaitNode& n) noexcept {
    if (!n.linked) return;
    if (n.prev) n.prev->next = n.next;
    else head_ = n.next;
    if (n.next) n.next->prev = n.prev;
    else tail_ = n.prev;
    n.prev = n.next = nullptr;
    n.linked = false;
  }

  WaitNode* front() const noexcept { return head_; }

  // A future moved after it was polled: `to` takes over the place, waker and
  // wake state of `from`.
  void replace(WaitNode& from, WaitNode& to) noexcept {
    to.waker = std::move(from.waker);
    to.notified = from.notified;
    if (!from.linked) return;
    to.prev = from.prev;
    to.next = from.next;
    if (to.prev) to.prev->next = &to;
    else head_ = &to;
    if (to.next) to.next->prev = &to;
    else tail_ = &to;
    to.linked = true;
    from.prev = from.next = nullptr;
    from.linked = false;
  }

  // Unlinks the first waiter, marks it and wakes it. Returns it (or null).
  WaitNode* wake_one() {
    WaitNode* n = head_;
    if (!n) return nullptr;
    remove(*n);
    n->notified = Notified::One;
    n->waker.wake();
    return n;
  }

  void wake_all() {
    while (WaitNode* n = head_) {
      remove(*n);
      n->notified = Notified::All;
      n->waker.wake();
    }
  }

  // wake_all(), with the wakers handed to `out` instead of woken here.
  void take_all(Wakeups& out) {
    while (WaitNode* n = head_) {
      remove(*n);
      n->notified = Notified::All;
      out.add(std::move(n->waker));
    }
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

struct TimerImplDeleter {
  void operator()(TimerImpl* t) const noexcept;
};

// The timer a sleeping future arms; created on first use on a runtime.
struct TimerSlot {
  std::unique_ptr<TimerImpl, TimerImplDeleter> impl;
  std::optional<Instant> armed;
};

}  // namespace detail

// What a future's poll gets: whom to wake, and where timers go.
class Context {
 public:
  Context(Waker waker, detail::RuntimeCore* runtime, Instant* earliest_deadline) noexcept
      : waker_(std::move(waker)), runtime_(runtime), earliest_(earliest_deadline) {}

  const Waker& waker() const noexcept { return waker_; }
  detail::RuntimeCore* runtime() const noexcept { return runtime_; }

  // Makes sure the waker is woken at `deadline` (or soon after).
  void arm_timer(detail::TimerSlot& slot, Instant deadline);

 private:
  Waker waker_;
  detail::RuntimeCore* runtime_;
  Instant* earliest_;
};

// A future in this layer: an object with `Output` and `std::optional<Output>
// poll(Context&)` that returns the output once ready, or registers the context's
// waker and returns nothing. A future must not move after its first poll and
// must not be polled again once it returned its output.
template <class F>
concept Pollable = requires(std::remove_cvref_t<F>& f, Context& cx) {
  typename std::remove_cvref_t<F>::Output;
  { f.poll(cx) } -> std::same_as<std::optional<typename std::remove_cvref_t<F>::Output>>;
};

template <class F>
using OutputOf = typename std::remove_cvref_t<F>::Output;

// A ready poll result, built in place (which also keeps g++ 12 from false
// maybe-uninitialized warnings about moved Result temporaries).
template <class Output, class... A>
std::optional<Output> ready(A&&... args) {
  return std::optional<Output>(std::in_place, std::forward<A>(args)...);
}

}  // namespace kivo::rt
