// How the channels' futures wait, and how one side of a channel going away
// reaches the other side's waiters. A channel state `S` has a `std::mutex m`
// that guards everything in it, its wait queues included.
// Kept apart from wake.hpp so that only the channel headers pay for <mutex>.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "kivo_rt/detail/wake.hpp"

namespace kivo::rt::detail {

// A future's place in the wait queue `S::*Queue` of the channel state `S`,
// which must outlive it. Moving the entry hands its place, waker and wake
// state over under the lock; destroying it leaves the queue under the lock,
// so a future dropped while it waits is forgotten. A moved-from or null entry
// is detached and touches nothing.
template <class S, WaitQueue S::*Queue = &S::waiters>
class WaitEntry {
 public:
  explicit WaitEntry(S* s) noexcept : s_(s) {}
  WaitEntry(WaitEntry&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    (s_->*Queue).replace(o.node_, node_);
  }
  WaitEntry& operator=(WaitEntry&&) = delete;
  ~WaitEntry() {
    leave([] {});
  }

  // The state waited on; null once detached.
  S* state() const noexcept { return s_; }

  // Looks at the state under the lock: `try_ready(S&)` returns the output
  // once there is one, and the entry leaves the queue and detaches (its
  // future is done, and its end need not lock again); otherwise it returns
  // nothing and the entry waits (again) to be woken through `w`.
  template <class F>
  auto poll(const Waker& w, F&& try_ready) {
    S* s = s_;
    std::lock_guard lk(s->m);
    auto out = std::forward<F>(try_ready)(*s);
    if (out) {
      (s->*Queue).remove(node_);
      s_ = nullptr;
    } else {
      (s->*Queue).push_back(node_, w);
    }
    return out;
  }
  // Under the lock: how the queue woke this entry, if it did.
  Notified notified_locked() const noexcept { return node_.notified; }

  // Leaves the queue and detaches. `then` runs under the same lock, for a
  // future that must pass on a wake-up it was picked for but will not use.
  template <class F>
  void leave(F&& then) {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    (s_->*Queue).remove(node_);
    std::forward<F>(then)();
    s_ = nullptr;
  }

 private:
  S* s_;
  WaitNode node_;
};

// One side's share of the channel state `S`, for a side whose going away the
// other side must learn. `Leave(S&)` runs once when the handle lets go of the
// state (destroyed, or assigned over), before the share is released; take()
// lets go without it.
template <class S, void (*Leave)(S&)>
class SideHandle {
 public:
  explicit SideHandle(std::shared_ptr<S> s) noexcept : s_(std::move(s)) {}
  SideHandle(SideHandle&&) noexcept = default;
  SideHandle& operator=(SideHandle&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~SideHandle() { release(); }

  explicit operator bool() const noexcept { return s_ != nullptr; }
  S* operator->() const noexcept { return s_.get(); }
  S* get() const noexcept { return s_.get(); }
  const std::shared_ptr<S>& shared() const noexcept { return s_; }
  std::shared_ptr<S> take() noexcept { return std::move(s_); }

 private:
  void release() {
    if (!s_) return;
    Leave(*s_);
    s_.reset();
  }
  std::shared_ptr<S> s_;
};

// Sets `flag` and wakes every waiter in `q`, all under `m`: how a side says it
// is gone or closed.
inline void set_and_wake_all(std::mutex& m, bool& flag, WaitQueue& q) {
  std::lock_guard lk(m);
  flag = true;
  q.wake_all();
}

}  // namespace kivo::rt::detail
