// Watch cell: one current value; receivers wait for changes.
//
//   auto [tx, rx] = watch::channel<Status>(Status::Idle);
//   tx.send_replace(Status::Running);
//   auto changed = co_await rx.changed();   // Result<Unit, watch::RecvError>
//   Status s = rx.borrow_and_update();
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kivo_core/result.hpp"
#include "kivo_rt/detail/waiters.hpp"
#include "kivo_rt/wait_blocking.hpp"

namespace kivo::rt::watch {

// The sender is gone.
struct RecvError {
  bool operator==(const RecvError&) const = default;
};

namespace detail {
template <class T>
struct Shared {
  explicit Shared(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 1;
  bool sender_gone = false;
  rt::detail::WaitQueue waiters;

  // Waiting receivers learn that the sender is gone.
  static void sender_left(Shared& s) { rt::detail::set_and_wake_all(s.m, s.sender_gone, s.waiters); }
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}

  // Stores the value when a receiver exists; otherwise gives it back.
  Result<kivo::Unit, T> send(T value) const {
    std::lock_guard lk(s_->m);
    if (s_->receivers == 0) return kivo::err(std::move(value));
    store_locked(value);
    return kivo::Unit{};
  }
  // Stores the value in any case; returns the previous one.
  T send_replace(T value) const {
    std::lock_guard lk(s_->m);
    store_locked(value);
    return value;
  }
  // Changes the value in place and notifies the receivers.
  template <class F>
  void send_modify(F&& f) const {
    std::lock_guard lk(s_->m);
    std::forward<F>(f)(s_->value);
    ++s_->version;
    s_->waiters.wake_all();
  }

  T borrow() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }
  Receiver<T> subscribe() const;
  std::size_t receiver_count() const {
    std::lock_guard lk(s_->m);
    return s_->receivers;
  }

 private:
  // Swaps `value` with the stored one.
  void store_locked(T& value) const {
    std::swap(s_->value, value);
    ++s_->version;
    s_->waiters.wake_all();
  }
  rt::detail::SideHandle<detail::Shared<T>, &detail::Shared<T>::sender_left> s_;
};

// Copyable: each copy tracks which version it has seen.
template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}
  Receiver(const Receiver& o) : s_(o.s_), seen_(o.seen_) {
    std::lock_guard lk(s_->m);
    ++s_->receivers;
  }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    --s_->receivers;
  }

  class Changed {
   public:
    using Output = Result<kivo::Unit, RecvError>;
    explicit Changed(Receiver* rx) : rx_(rx), wait_(rx->s_.get()) {}
    std::optional<Output> poll(Context& cx) {
      return wait_.poll(cx.waker(), [this](detail::Shared<T>& s) -> std::optional<Output> {
        if (s.version != rx_->seen_) {
          rx_->seen_ = s.version;
          return ready<Output>(kivo::Unit{});
        }
        if (s.sender_gone) return ready<Output>(kivo::err(RecvError{}));
        return std::nullopt;
      });
    }

   private:
    Receiver* rx_;
    rt::detail::WaitEntry<detail::Shared<T>> wait_;
  };

  // Waits until a value newer than the last seen one is stored, and marks it
  // seen; RecvError once the sender is gone with nothing new.
  Changed changed() { return Changed(this); }

  T borrow() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }
  T borrow_and_update() {
    std::lock_guard lk(s_->m);
    seen_ = s_->version;
    return s_->value;
  }
  // Whether an unseen value is stored; RecvError once the sender is gone.
  Result<bool, RecvError> has_changed() const {
    std::lock_guard lk(s_->m);
    if (s_->sender_gone) return kivo::err(RecvError{});
    return s_->version != seen_;
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
  std::uint64_t seen_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lk(s_->m);
  ++s_->receivers;
  return Receiver<T>(s_.shared(), s_->version);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<detail::Shared<T>>(std::move(initial));
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace kivo::rt::watch
