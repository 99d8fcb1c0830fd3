// Timers: a runtime's deadlines on one asio timer, and the slot through
// which a sleeping future arms them.
#include <system_error>
#include <vector>

#include "deadlines.hpp"
#include "runtime_core.hpp"

namespace kivo::rt {
namespace detail {

void Deadlines::arm(Entry& e, Instant at, const Waker& waker) {
  std::lock_guard lk(m_);
  if (e.queued) queue_.erase(e.pos);
  e.waker = waker;
  e.pos = queue_.emplace(at, &e);
  e.queued = true;
  // Only an earlier deadline moves the asio timer. With 50 armed, a new 80 just waits in the queue
  // until fire(), run at 50, sets it.
  if (at < armed_) set_locked(at);
}

// The asio timer stays as set: if it then expires with nothing due, fire() just arms the next
// deadline.
void Deadlines::disarm(Entry& e) {
  std::lock_guard lk(m_);
  if (e.queued) queue_.erase(e.pos);
  e.queued = false;
}

void Deadlines::set_locked(Instant at) {
  armed_ = at;
  // Moving the expiry cancels the pending wait, but a handler already queued still arrives without
  // an error. Its older number makes fire() ignore it.
  const std::uint64_t gen = ++gen_;
  timer_.expires_at(at);
  timer_.async_wait([this, gen](const std::error_code& ec) {
    if (!ec) fire(gen);
  });
}

void Deadlines::fire(std::uint64_t gen) {
  std::vector<Waker> due;
  {
    std::lock_guard lk(m_);
    if (gen != gen_) return;  // set again since, for an earlier deadline
    armed_ = Instant::max();
    const Instant now = Clock::now();
    while (!queue_.empty() && queue_.begin()->first <= now) {
      Entry* e = queue_.begin()->second;
      e->queued = false;
      // The waker is moved out because the entry may be destroyed once the lock is released. The
      // wakes follow after that, so they can arm or disarm timers again.
      due.push_back(std::move(e->waker));
      queue_.erase(queue_.begin());
    }
    if (!queue_.empty()) set_locked(queue_.begin()->first);
  }
  for (auto& w : due) w.wake();
}

class TimerImpl {
 public:
  explicit TimerImpl(std::shared_ptr<RuntimeCore> rt) : rt(std::move(rt)) {}
  // The queue holds a plain pointer to `entry`, so it must be taken out before the memory goes.
  ~TimerImpl() { rt->deadlines().disarm(entry); }
  TimerImpl(const TimerImpl&) = delete;
  TimerImpl& operator=(const TimerImpl&) = delete;

  std::shared_ptr<RuntimeCore> rt;
  Deadlines::Entry entry;
};

void TimerImplDeleter::operator()(TimerImpl* t) const noexcept { delete t; }

}  // namespace detail

void Context::arm_timer(detail::TimerSlot& slot, Instant deadline) {
  if (!runtime_) {
    // Without a runtime no timer is armed, and the earliest deadline is left for whoever supplied
    // `earliest_`.
    if (earliest_ && deadline < *earliest_) *earliest_ = deadline;
    return;
  }
  if (!slot.impl || slot.impl->rt.get() != runtime_) {
    slot.impl.reset(new detail::TimerImpl(runtime_->shared_from_this()));
    // Forgetting the old deadline makes the new entry get armed even when the deadline is the
    // same.
    slot.armed.reset();
  }
  if (slot.armed == deadline) return;
  slot.armed = deadline;
  slot.impl->rt->deadlines().arm(slot.impl->entry, deadline, waker_);
}

}  // namespace kivo::rt
