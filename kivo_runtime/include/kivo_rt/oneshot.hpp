// One-shot channel: one value from one sender to one receiver.
//
//   auto [tx, rx] = oneshot::channel<int>();
//   tx.send(42);                         // from anywhere
//   auto r = co_await rx.recv();         // Result<int, oneshot::RecvError>
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kivo_core/result.hpp"
#include "kivo_rt/detail/waiters.hpp"
#include "kivo_rt/wait_blocking.hpp"

namespace kivo::rt::oneshot {

// The sender went away without sending (or the value was already taken).
struct RecvError {
  bool operator==(const RecvError&) const = default;
};
enum class TryRecvError { Empty, Closed };

namespace detail {
template <class T>
struct Shared {
  std::mutex m;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool taken = false;
  rt::detail::WaitQueue waiters;

  // The sender went away without sending: waiting receivers learn it.
  static void sender_left(Shared& s) { rt::detail::set_and_wake_all(s.m, s.sender_gone, s.waiters); }
  // The receiver went away; a value it never took is destroyed after the lock
  // is released.
  static void receiver_left(Shared& s) {
    std::optional<T> leftover;
    std::lock_guard lk(s.m);
    s.receiver_gone = true;
    leftover.swap(s.value);
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}

  // Delivers the value; gives it back when the receiver is gone. One send
  // only. The waiting receiver is woken once the lock is released, so it does
  // not block on the lock while the sender still holds it.
  Result<kivo::Unit, T> send(T value) {
    auto s = s_.take();
    if (!s) return kivo::err(std::move(value));
    rt::detail::Wakeups woken;
    {
      std::lock_guard lk(s->m);
      s->sender_gone = true;
      if (s->receiver_gone) return kivo::err(std::move(value));
      s->value.emplace(std::move(value));
      s->waiters.take_all(woken);
    }
    woken.wake();
    return kivo::Unit{};
  }
  // True once the receiver is gone.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return s_->receiver_gone;
  }

 private:
  rt::detail::SideHandle<detail::Shared<T>, &detail::Shared<T>::sender_left> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}

  class Recv {
   public:
    using Output = Result<T, RecvError>;
    explicit Recv(detail::Shared<T>* s) : wait_(s) {}
    std::optional<Output> poll(Context& cx) {
      if (!wait_.state()) return ready<Output>(kivo::err(RecvError{}));
      return wait_.poll(cx.waker(), [](detail::Shared<T>& s) -> std::optional<Output> {
        if (s.value) {
          s.taken = true;
          auto out = ready<Output>(std::move(*s.value));
          s.value.reset();
          return out;
        }
        if (s.sender_gone || s.taken) return ready<Output>(kivo::err(RecvError{}));
        return std::nullopt;
      });
    }

   private:
    rt::detail::WaitEntry<detail::Shared<T>> wait_;
  };

  // Waits for the value; RecvError when the sender went away without one.
  Recv recv() { return Recv(s_.get()); }

  Result<T, TryRecvError> try_recv() {
    if (!s_) return kivo::err(TryRecvError::Closed);
    std::lock_guard lk(s_->m);
    if (s_->value) {
      s_->taken = true;
      Result<T, TryRecvError> out(std::move(*s_->value));
      s_->value.reset();
      return out;
    }
    if (s_->sender_gone || s_->taken) return kivo::err(TryRecvError::Closed);
    return kivo::err(TryRecvError::Empty);
  }

  // Blocks the calling thread (see wait_blocking); RecvError also when refused.
  Result<T, RecvError> blocking_recv() {
    auto r = wait_blocking(recv());
    if (!r.ok()) return kivo::err(RecvError{});
    return std::move(r).value();
  }

 private:
  rt::detail::SideHandle<detail::Shared<T>, &detail::Shared<T>::receiver_left> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace kivo::rt::oneshot
