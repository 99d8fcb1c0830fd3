/*
 * Lets tasks wait for a notification, a permit or a cancellation. Each handle points to a state
 * with a mutex and a queue of waiters, and its futures and permits share that state. A future's
 * poll tests the condition and queues its node under one lock, so a wake from another thread
 * cannot slip in between. Moving a future puts its new node in the old one's place, and destroying
 * it takes the node out of the queue.
 */
#include "kivo_rt/sync.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kivo::rt {
namespace detail {

struct NotifyState {
  std::mutex m;
  WaitQueue waiters;
  bool permit = false;
  std::uint64_t epoch = 0;  // bumped by notify_waiters

  // The caller holds `m`. Without a waiter the wake is stored, but only once: three calls with
  // nobody waiting let one later poll through, not three.
  void notify_one_locked() {
    if (!waiters.wake_one()) permit = true;
  }
};

struct SemaphoreState {
  std::mutex m;
  WaitQueue waiters;
  std::size_t permits = 0;

  // Hands one permit to the first waiter, or keeps it.
  void release_locked() {
    // A permit handed to a waiter is not counted in `permits`, so a newcomer cannot take it before
    // that waiter is polled.
    if (!waiters.wake_one()) ++permits;
  }
};

struct TokenState {
  std::mutex m;
  bool cancelled = false;
  WaitQueue waiters;
  std::vector<std::weak_ptr<TokenState>> children;

  // The children are swapped out and cancelled after the lock is released, so no parent's mutex is
  // held while a child's is taken. They are held weakly: a child token already gone is skipped,
  // and a second cancel returns early.
  static void cancel(const std::shared_ptr<TokenState>& st) {
    std::vector<std::weak_ptr<TokenState>> children;
    {
      std::lock_guard lk(st->m);
      if (st->cancelled) return;
      st->cancelled = true;
      st->waiters.wake_all();
      children.swap(st->children);
    }
    for (auto& w : children)
      if (auto c = w.lock()) cancel(c);
  }
};

}  // namespace detail

// ---------------------------------------------------------------- Notify

Notify::Notify() : st_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() const {
  std::lock_guard lk(st_->m);
  st_->notify_one_locked();
}

void Notify::notify_waiters() const {
  std::lock_guard lk(st_->m);
  ++st_->epoch;
  st_->waiters.wake_all();
}

Notify::Notified Notify::notified() const {
  std::lock_guard lk(st_->m);
  // The epoch is remembered at creation: a future made at epoch 4 completes at its first poll if
  // notify_waiters has raised it to 5, although it was never queued.
  return Notified(st_, st_->epoch);
}

std::optional<kivo::Unit> Notify::Notified::poll(Context& cx) {
  std::lock_guard lk(st_->m);
  if (node_.notified != detail::Notified::No || st_->epoch != epoch_) {
    st_->waiters.remove(node_);
    done_ = true;
    return kivo::Unit{};
  }
  if (st_->permit) {
    st_->permit = false;
    st_->waiters.remove(node_);
    done_ = true;
    return kivo::Unit{};
  }
  st_->waiters.push_back(node_, cx.waker());
  return std::nullopt;
}

Notify::Notified::Notified(Notified&& o) noexcept : st_(std::move(o.st_)), epoch_(o.epoch_), done_(o.done_) {
  if (!st_) return;
  std::lock_guard lk(st_->m);
  // The queue refers to the node inside `o`, which is about to go. `o` has lost its state by now,
  // so its destructor does nothing.
  st_->waiters.replace(o.node_, node_);
}

Notify::Notified::~Notified() {
  if (!st_) return;
  std::lock_guard lk(st_->m);
  st_->waiters.remove(node_);
  // A notify_one that picked this future but was never taken goes to the next.
  if (!done_ && node_.notified == detail::Notified::One) st_->notify_one_locked();
}

// ---------------------------------------------------------------- Semaphore

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    // `old` gives back the permit held so far when the block ends. Without the self check,
    // assigning a permit to itself would release it.
    SemaphorePermit old(std::move(*this));
    st_ = std::move(o.st_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (!st_) return;
  std::lock_guard lk(st_->m);
  st_->release_locked();
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemaphoreState>()) { st_->permits = permits; }

std::optional<SemaphorePermit> Semaphore::try_acquire() const {
  std::lock_guard lk(st_->m);
  // A release serves waiters first, so a count above zero means that nobody is queued and no turn
  // is taken here.
  if (st_->permits == 0) return std::nullopt;
  --st_->permits;
  return SemaphorePermit(st_);
}

void Semaphore::add_permits(std::size_t n) const {
  // Permits go out one by one: with two waiters and n = 5, two are handed over and `permits` grows
  // by 3.
  std::lock_guard lk(st_->m);
  while (n-- > 0) st_->release_locked();
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lk(st_->m);
  return st_->permits;
}

std::optional<SemaphorePermit> Semaphore::Acquire::poll(Context& cx) {
  std::lock_guard lk(st_->m);
  // `permits` is not lowered here, as the release never raised it.
  if (node_.notified == detail::Notified::One) {  // handed over by a release
    done_ = true;
    return SemaphorePermit(st_);
  }
  if (!node_.linked && st_->permits > 0) {
    --st_->permits;
    done_ = true;
    return SemaphorePermit(st_);
  }
  st_->waiters.push_back(node_, cx.waker());
  return std::nullopt;
}

Semaphore::Acquire::Acquire(Acquire&& o) noexcept : st_(std::move(o.st_)), done_(o.done_) {
  if (!st_) return;
  std::lock_guard lk(st_->m);
  st_->waiters.replace(o.node_, node_);
}

Semaphore::Acquire::~Acquire() {
  if (!st_) return;
  std::lock_guard lk(st_->m);
  st_->waiters.remove(node_);
  // A permit handed over but never collected is in no count, so it would be lost if it were not
  // released again.
  if (!done_ && node_.notified == detail::Notified::One) st_->release_locked();
}

// ---------------------------------------------------------------- CancellationToken

CancellationToken::CancellationToken() : st_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const { detail::TokenState::cancel(st_); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard lk(st_->m);
  return st_->cancelled;
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::TokenState>();
  // The lock spans the check and the registration: a concurrent cancel either finds the child in
  // the list or has already made it start cancelled.
  std::lock_guard lk(st_->m);
  if (st_->cancelled) {
    child->cancelled = true;
  } else {
    auto& c = st_->children;
    // Dropped children are cleared out at each new one, so a long-lived parent does not gather
    // dead entries.
    c.erase(std::remove_if(c.begin(), c.end(), [](const auto& w) { return w.expired(); }), c.end());
    c.push_back(child);
  }
  return CancellationToken(std::move(child));
}

std::optional<kivo::Unit> CancellationToken::Cancelled::poll(Context& cx) {
  std::lock_guard lk(st_->m);
  if (st_->cancelled) {
    st_->waiters.remove(node_);
    return kivo::Unit{};
  }
  st_->waiters.push_back(node_, cx.waker());
  return std::nullopt;
}

CancellationToken::Cancelled::Cancelled(Cancelled&& o) noexcept : st_(std::move(o.st_)) {
  if (!st_) return;
  std::lock_guard lk(st_->m);
  st_->waiters.replace(o.node_, node_);
}

CancellationToken::Cancelled::~Cancelled() {
  if (!st_) return;
  std::lock_guard lk(st_->m);
  st_->waiters.remove(node_);
}

}  // namespace kivo::rt
