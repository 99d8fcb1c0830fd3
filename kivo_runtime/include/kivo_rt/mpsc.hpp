// Multi-producer single-consumer queues, bounded and unbounded.
//
//   auto [tx, rx] = mpsc::channel<Cmd>(32);
//   auto sent = co_await tx.send(cmd);      // waits while the queue is full
//   auto next = co_await rx.recv();         // std::nullopt once closed and empty
//
// Senders are copyable; the queue closes for the receiver when the last sender
// is gone, and for senders when the receiver is dropped or close()d (what is
// already queued can still be received after close()).
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kivo_core/result.hpp"
#include "kivo_rt/detail/waiters.hpp"
#include "kivo_rt/wait_blocking.hpp"

namespace kivo::rt::mpsc {

// The receiver is gone; the value comes back.
template <class T>
struct SendError {
  T value;
};

template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
  bool is_full() const noexcept { return kind == Kind::Full; }
  bool is_closed() const noexcept { return kind == Kind::Closed; }
};

enum class TryRecvError { Empty, Disconnected };

namespace detail {

template <class T>
struct Chan {
  explicit Chan(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex m;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;  // receiver dropped or closed
  rt::detail::WaitQueue send_waiters;
  rt::detail::WaitQueue recv_waiters;

  enum class Push { Ok, Full, Closed };
  // Under the lock.
  Push push_locked(T& v) {
    if (closed) return Push::Closed;
    if (queue.size() >= capacity) return Push::Full;
    queue.push_back(std::move(v));
    recv_waiters.wake_all();
    return Push::Ok;
  }
  void add_sender() {
    std::lock_guard lk(m);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lk(m);
    if (--senders == 0) recv_waiters.wake_all();
  }
  // The receiver went away: the queue closes, what it held is destroyed after
  // the lock is released, and waiting senders learn it.
  static void receiver_left(Chan& c) {
    std::deque<T> leftover;
    std::lock_guard lk(c.m);
    c.closed = true;
    leftover.swap(c.queue);
    c.send_waiters.wake_all();
  }
};

template <class T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<Chan<T>> c) : c_(std::move(c)) {}
  SenderBase(const SenderBase& o) : c_(o.c_) {
    if (c_) c_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept = default;
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~SenderBase() {
    if (c_) c_->drop_sender();
  }

  // True once the receiver is gone or closed.
  bool is_closed() const {
    std::lock_guard lk(c_->m);
    return c_->closed;
  }

 protected:
  std::shared_ptr<Chan<T>> c_;
};

}  // namespace detail

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  class Send {
   public:
    using Output = Result<kivo::Unit, SendError<T>>;
    Send(detail::Chan<T>* c, T v) : value_(std::move(v)), wait_(c) {}
    Send(Send&&) noexcept = default;
    ~Send() {
      wait_.leave([this] {
        // Picked for a free slot but never used it: pass the turn on.
        auto* c = wait_.state();
        if (!done_ && wait_.notified_locked() == rt::detail::Notified::One && c->queue.size() < c->capacity)
          c->send_waiters.wake_one();
      });
    }

    std::optional<Output> poll(Context& cx) {
      return wait_.poll(cx.waker(), [this](detail::Chan<T>& c) -> std::optional<Output> {
        switch (c.push_locked(*value_)) {
          case detail::Chan<T>::Push::Ok: done_ = true; return ready<Output>(kivo::Unit{});
          case detail::Chan<T>::Push::Closed:
            done_ = true;
            return ready<Output>(kivo::err(SendError<T>{std::move(*value_)}));
          case detail::Chan<T>::Push::Full: break;
        }
        return std::nullopt;
      });
    }

    T take_value() { return std::move(*value_); }

   private:
    std::optional<T> value_;
    rt::detail::WaitEntry<detail::Chan<T>, &detail::Chan<T>::send_waiters> wait_;
    bool done_ = false;
  };

  // Waits for room; fails (giving the value back) once the receiver is gone.
  Send send(T value) const { return Send(this->c_.get(), std::move(value)); }

  Result<kivo::Unit, TrySendError<T>> try_send(T value) const {
    std::lock_guard lk(this->c_->m);
    switch (this->c_->push_locked(value)) {
      case detail::Chan<T>::Push::Ok: return kivo::Unit{};
      case detail::Chan<T>::Push::Full:
        return kivo::err(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
      case detail::Chan<T>::Push::Closed: break;
    }
    return kivo::err(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
  }

  // send() for threads outside any runtime (see wait_blocking); a refused
  // wait also gives the value back.
  Result<kivo::Unit, SendError<T>> blocking_send(T value) const {
    Send fut = send(std::move(value));
    auto r = wait_blocking(fut);
    if (!r.ok()) return kivo::err(SendError<T>{fut.take_value()});
    return std::move(r).value();
  }

  // Free slots right now.
  std::size_t capacity() const {
    std::lock_guard lk(this->c_->m);
    return this->c_->capacity - this->c_->queue.size();
  }
  std::size_t max_capacity() const noexcept { return this->c_->capacity; }
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  Result<kivo::Unit, SendError<T>> send(T value) const {
    std::lock_guard lk(this->c_->m);
    if (this->c_->push_locked(value) == detail::Chan<T>::Push::Ok) return kivo::Unit{};
    return kivo::err(SendError<T>{std::move(value)});
  }
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Chan<T>> c) : c_(std::move(c)) {}

  class Recv {
   public:
    using Output = std::optional<T>;
    explicit Recv(detail::Chan<T>* c) : wait_(c) {}
    std::optional<Output> poll(Context& cx) {
      return wait_.poll(cx.waker(), [](detail::Chan<T>& c) -> std::optional<Output> {
        if (!c.queue.empty()) {
          auto v = ready<Output>(std::move(c.queue.front()));
          c.queue.pop_front();
          c.send_waiters.wake_one();
          return v;
        }
        if (c.senders == 0 || c.closed) return ready<Output>();
        return std::nullopt;
      });
    }

   private:
    rt::detail::WaitEntry<detail::Chan<T>, &detail::Chan<T>::recv_waiters> wait_;
  };

  // The next value; std::nullopt once closed (or every sender gone) and empty.
  Recv recv() { return Recv(c_.get()); }

  Result<T, TryRecvError> try_recv() {
    std::lock_guard lk(c_->m);
    if (!c_->queue.empty()) {
      Result<T, TryRecvError> v(std::move(c_->queue.front()));
      c_->queue.pop_front();
      c_->send_waiters.wake_one();
      return v;
    }
    if (c_->senders == 0 || c_->closed) return kivo::err(TryRecvError::Disconnected);
    return kivo::err(TryRecvError::Empty);
  }

  // recv() for threads outside any runtime; std::nullopt also when refused.
  std::optional<T> blocking_recv() {
    auto r = wait_blocking(recv());
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
  }

  // Refuses further sends; queued values stay receivable.
  void close() { rt::detail::set_and_wake_all(c_->m, c_->closed, c_->send_waiters); }

  std::size_t len() const {
    std::lock_guard lk(c_->m);
    return c_->queue.size();
  }

 private:
  rt::detail::SideHandle<detail::Chan<T>, &detail::Chan<T>::receiver_left> c_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto c = std::make_shared<detail::Chan<T>>(capacity);
  return {Sender<T>(c), Receiver<T>(c)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto c = std::make_shared<detail::Chan<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(c), Receiver<T>(c)};
}

}  // namespace kivo::rt::mpsc
