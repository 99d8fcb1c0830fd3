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
#include "kivo_rt/runtime.hpp"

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
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { drop(); }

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
  void drop() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->m);
      s_->sender_gone = true;
      s_->waiters.wake_all();
    }
    s_.reset();
  }
  std::shared_ptr<detail::Shared<T>> s_;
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
    explicit Changed(Receiver* rx) : rx_(rx) {}
    Changed(Changed&& o) noexcept : rx_(std::exchange(o.rx_, nullptr)) {
      if (!rx_) return;
      std::lock_guard lk(rx_->s_->m);
      rx_->s_->waiters.replace(o.node_, node_);
    }
    ~Changed() {
      if (!rx_) return;
      std::lock_guard lk(rx_->s_->m);
      rx_->s_->waiters.remove(node_);
    }
    std::optional<Output> poll(Context& cx) {
      auto& s = *rx_->s_;
      std::lock_guard lk(s.m);
      if (s.version != rx_->seen_) {
        s.waiters.remove(node_);
        rx_->seen_ = s.version;
        return ready<Output>(kivo::Unit{});
      }
      if (s.sender_gone) {
        s.waiters.remove(node_);
        return ready<Output>(kivo::err(RecvError{}));
      }
      s.waiters.push_back(node_, cx.waker());
      return std::nullopt;
    }

   private:
    Receiver* rx_;
    rt::detail::WaitNode node_;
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
  return Receiver<T>(s_, s_->version);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<detail::Shared<T>>(std::move(initial));
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace kivo::rt::watch
