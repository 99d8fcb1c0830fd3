// Broadcast channel: every receiver sees every message sent after it was made.
//
//   auto [tx, rx] = broadcast::channel<Bytes>(1024);
//   tx.send(payload);                       // fails when no receiver exists
//   auto r = co_await rx.recv();            // Result<T, broadcast::RecvError>
//
// The channel holds the last `capacity` messages. A receiver that fell further
// behind gets Lagged(n) with the number it missed, then continues with the
// oldest message still held. Once every sender is gone, receivers get what is
// still held and then Closed. Each receiver gets a copy of T, so large payloads
// travel as shared read-only pointers (std::shared_ptr<const ...>); a held
// message is released as soon as every receiver has read it.
//
// A sender may name a Producer: what makes the channel's messages (a link's
// reader). A plain thread blocked in blocking_recv then asks it to produce on
// that thread until the receiver has something, instead of sleeping until
// another thread has produced it.
//
// A receiver may become a tap (Receiver::tap): each message is then handed to
// a function on the sending thread as it is sent, in order, instead of being
// held for the receiver to read; a relay into another channel costs no thread
// of its own that way.
//
// While a SendBatch lives on a thread, the receivers that its sends (on any
// channel, taps included) wake are woken once, when the batch ends: a burst
// of messages wakes each waiting receiver once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_rt/detail/waiters.hpp"
#include "kivo_rt/wait_blocking.hpp"

namespace kivo::rt::broadcast {

struct RecvError {
  enum class Kind { Closed, Lagged };
  Kind kind;
  std::uint64_t skipped = 0;  // for Lagged

  static RecvError closed() { return {Kind::Closed, 0}; }
  static RecvError lagged(std::uint64_t n) { return {Kind::Lagged, n}; }
  bool is_closed() const noexcept { return kind == Kind::Closed; }
  bool is_lagged() const noexcept { return kind == Kind::Lagged; }
  bool operator==(const RecvError&) const = default;
};

struct TryRecvError {
  enum class Kind { Empty, Closed, Lagged };
  Kind kind;
  std::uint64_t skipped = 0;  // for Lagged
  bool operator==(const TryRecvError&) const = default;
};

// No receiver existed; the value comes back.
template <class T>
struct SendError {
  T value;
};

// What feeds one or more channels, run on a receiving thread (see
// Receiver::blocking_recv).
class Producer {
 public:
  virtual ~Producer() = default;
  // Produces on the calling thread (a plain one, outside any runtime) until
  // `ready(arg)` is true, that is until the receiver has a message or its
  // channel closed; false when it cannot at the moment (another thread
  // produces), and the caller then waits as usual. It may also return true
  // before `ready` holds: the caller looks again and calls it again.
  virtual bool produce_until(bool (*ready)(void*), void* arg) = 0;
  // A channel of this producer closed: a thread inside produce_until looks
  // at its `ready` again.
  virtual void interrupt() noexcept = 0;
};

// Holds the wake-ups of the sends made on this thread until it ends.
class SendBatch {
 public:
  SendBatch() = default;
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

 private:
  rt::detail::WakeBatch batch_;
};

namespace detail {

template <class T>
struct Shared {
  struct Slot {
    std::optional<T> value;
    std::size_t remaining = 0;  // receivers that still have to read it
  };
  // A receiver turned into a tap.
  struct Tap {
    std::function<void(const T&)> deliver;
    std::function<void()> on_close;
  };

  explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap), slots(capacity) {}

  std::mutex m;
  const std::size_t capacity;
  std::vector<Slot> slots;
  std::uint64_t tail = 0;  // position of the next message
  std::size_t receivers = 0;
  std::size_t senders = 1;
  bool closed = false;
  rt::detail::WaitQueue waiters;
  std::shared_ptr<Producer> producer;
  std::vector<std::shared_ptr<Tap>> taps;

  std::uint64_t oldest() const noexcept { return tail > capacity ? tail - capacity : 0; }
  Slot& slot(std::uint64_t pos) noexcept { return slots[static_cast<std::size_t>(pos % capacity)]; }

  enum class Got { Value, Empty, Closed, Lagged };
  // Under the lock: the message at `next`, moving it out for its last reader.
  Got read_locked(std::uint64_t& next, std::optional<T>& out, std::uint64_t& skipped) {
    if (next < tail) {
      const std::uint64_t first = oldest();
      if (next < first) {
        skipped = first - next;
        next = first;
        return Got::Lagged;
      }
      Slot& s = slot(next);
      if (--s.remaining == 0) {
        out.emplace(std::move(*s.value));
        s.value.reset();
      } else {
        out.emplace(*s.value);
      }
      ++next;
      return Got::Value;
    }
    return closed ? Got::Closed : Got::Empty;
  }

  // Under the lock: a receiver at `next` goes away; returns what it released.
  void release_locked(std::uint64_t next, std::vector<T>& freed) {
    for (std::uint64_t p = std::max(next, oldest()); p < tail; ++p) {
      Slot& s = slot(p);
      if (--s.remaining == 0 && s.value) {
        freed.push_back(std::move(*s.value));
        s.value.reset();
      }
    }
  }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class WeakSender;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    std::lock_guard lk(s_->m);
    ++s_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    rt::detail::Wakeups woken;
    std::shared_ptr<Producer> producer;
    std::vector<std::shared_ptr<typename detail::Shared<T>::Tap>> taps;
    {
      std::lock_guard lk(s_->m);
      if (--s_->senders == 0) {
        s_->closed = true;
        s_->waiters.take_all(woken);
        producer = std::move(s_->producer);
        taps = std::move(s_->taps);
      }
    }
    rt::detail::wake_or_hold(woken);
    if (producer) producer->interrupt();
    for (const auto& t : taps) {
      if (t->on_close) t->on_close();
    }
  }

  // Names what produces this channel's messages (none: nothing).
  void set_producer(std::shared_ptr<Producer> producer) const {
    std::lock_guard lk(s_->m);
    if (!s_->closed) s_->producer = std::move(producer);
  }

  // Number of receivers (taps included) that will see the message, or the
  // value back when there is none. The taps get it before this returns; the
  // receivers that wait are woken once the channel's lock is released (or
  // when the thread's SendBatch ends).
  Result<std::size_t, SendError<T>> send(T value) const {
    std::optional<T> overwritten;  // destroyed after the lock is released
    rt::detail::Wakeups woken;
    std::size_t receivers = 0;
    {
      std::lock_guard lk(s_->m);
      if (s_->receivers == 0 && s_->taps.empty()) return kivo::err(SendError<T>{std::move(value)});
      if (s_->receivers == 0) {
        for (const auto& t : s_->taps) t->deliver(value);
        return s_->taps.size();
      }
      auto& slot = s_->slot(s_->tail);
      overwritten.swap(slot.value);
      slot.value.emplace(std::move(value));
      slot.remaining = s_->receivers;
      ++s_->tail;
      s_->waiters.take_all(woken);
      for (const auto& t : s_->taps) t->deliver(*slot.value);
      receivers = s_->receivers + s_->taps.size();
    }
    rt::detail::wake_or_hold(woken);
    return receivers;
  }

  // A new receiver that sees the messages sent from now on.
  Receiver<T> subscribe() const;

  // Taps included.
  std::size_t receiver_count() const {
    std::lock_guard lk(s_->m);
    return s_->receivers + s_->taps.size();
  }

  // A handle that does not keep the channel open.
  WeakSender<T> downgrade() const { return WeakSender<T>(s_); }

 private:
  friend class WeakSender<T>;
  std::shared_ptr<detail::Shared<T>> s_;
};

// Refers to a channel without counting as one of its senders: the channel
// closes when the last (strong) Sender goes, whatever weak ones remain.
template <class T>
class WeakSender {
 public:
  explicit WeakSender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}

  // A Sender again, or none once the channel has closed.
  std::optional<Sender<T>> upgrade() const {
    if (!s_) return std::nullopt;
    {
      std::lock_guard lk(s_->m);
      if (s_->closed) return std::nullopt;
      ++s_->senders;
    }
    return Sender<T>(s_);
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return s_->closed;
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_), tap_(std::move(o.tap_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
      next_ = o.next_;
      tap_ = std::move(o.tap_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  class Recv {
   public:
    using Output = Result<T, RecvError>;
    explicit Recv(Receiver* rx) : rx_(rx), wait_(rx->s_.get()) {}
    std::optional<Output> poll(Context& cx) {
      std::optional<T> v;  // destroyed after the lock is released
      std::uint64_t skipped = 0;
      return wait_.poll(cx.waker(), [&](detail::Shared<T>& s) -> std::optional<Output> {
        switch (s.read_locked(rx_->next_, v, skipped)) {
          case detail::Shared<T>::Got::Value: return ready<Output>(std::move(*v));
          case detail::Shared<T>::Got::Lagged: return ready<Output>(kivo::err(RecvError::lagged(skipped)));
          case detail::Shared<T>::Got::Closed: return ready<Output>(kivo::err(RecvError::closed()));
          case detail::Shared<T>::Got::Empty: break;
        }
        return std::nullopt;
      });
    }

   private:
    Receiver* rx_;
    rt::detail::WaitEntry<detail::Shared<T>> wait_;
  };

  // The next message, Lagged(n), or Closed. Dropping the future before it
  // completes consumes nothing.
  Recv recv() { return Recv(this); }

  Result<T, TryRecvError> try_recv() {
    std::optional<T> v;
    std::uint64_t skipped = 0;
    std::lock_guard lk(s_->m);
    switch (s_->read_locked(next_, v, skipped)) {
      case detail::Shared<T>::Got::Value: return std::move(*v);
      case detail::Shared<T>::Got::Lagged: return kivo::err(TryRecvError{TryRecvError::Kind::Lagged, skipped});
      case detail::Shared<T>::Got::Closed: return kivo::err(TryRecvError{TryRecvError::Kind::Closed, 0});
      case detail::Shared<T>::Got::Empty: break;
    }
    return kivo::err(TryRecvError{TryRecvError::Kind::Empty, 0});
  }

  // recv() for threads outside any runtime; Closed also when refused. On a
  // plain thread, a channel with a producer is fed by this thread while it
  // waits, when the producer lets it.
  Result<T, RecvError> blocking_recv() {
    if (current_flavor() == Flavor::None) {
      for (;;) {
        std::shared_ptr<Producer> producer;
        {
          std::lock_guard lk(s_->m);
          if (next_ < s_->tail || s_->closed) break;
          producer = s_->producer;
        }
        if (!producer || !producer->produce_until(&Receiver::has_message, this)) break;
      }
    }
    auto r = wait_blocking(recv());
    if (!r.ok()) return kivo::err(RecvError::closed());
    return std::move(r).value();
  }

  // Turns this receiver into a tap: the messages it has not read yet, then
  // every message sent, are handed to `deliver` on the sending thread under
  // the channel's lock, in order (so `deliver` must not use this channel and
  // should be brief); it reads nothing itself from then on. `on_close` runs
  // once when the channel closes, at once when it already has. Destroying
  // the receiver ends the tap; no call is made after that. A tap is never
  // behind, so it never lags; a message it finds already overwritten is
  // skipped. Once only.
  void tap(std::function<void(const T&)> deliver, std::function<void()> on_close = {}) {
    auto t = std::make_shared<typename detail::Shared<T>::Tap>();
    t->deliver = std::move(deliver);
    t->on_close = std::move(on_close);
    std::vector<T> freed;  // destroyed after the lock is released
    bool closed = false;
    {
      std::lock_guard lk(s_->m);
      for (;;) {
        std::optional<T> v;
        std::uint64_t skipped = 0;
        const auto got = s_->read_locked(next_, v, skipped);
        if (got == detail::Shared<T>::Got::Value) {
          t->deliver(*v);
          freed.push_back(std::move(*v));
        } else if (got != detail::Shared<T>::Got::Lagged) {
          break;
        }
      }
      --s_->receivers;
      closed = s_->closed;
      if (!closed) s_->taps.push_back(t);
    }
    tap_ = t;
    if (closed && t->on_close) t->on_close();
  }
  // The channel has closed (every sender is gone).
  bool is_closed() const {
    std::lock_guard lk(s_->m);
    return s_->closed;
  }

  // A new receiver of the same channel that starts at the newest position.
  Receiver resubscribe() const {
    std::lock_guard lk(s_->m);
    ++s_->receivers;
    return Receiver(s_, s_->tail);
  }

 private:
  static bool has_message(void* self) {
    auto* rx = static_cast<Receiver*>(self);
    std::lock_guard lk(rx->s_->m);
    return rx->next_ < rx->s_->tail || rx->s_->closed;
  }

  void drop() {
    if (!s_) return;
    std::vector<T> freed;  // destroyed after the lock is released
    auto tap = std::move(tap_);
    {
      std::lock_guard lk(s_->m);
      if (tap) {
        auto& taps = s_->taps;
        taps.erase(std::remove(taps.begin(), taps.end(), tap), taps.end());
      } else {
        --s_->receivers;
        s_->release_locked(next_, freed);
      }
    }
    tap.reset();
    s_.reset();
  }

  std::shared_ptr<detail::Shared<T>> s_;
  std::uint64_t next_;
  std::shared_ptr<typename detail::Shared<T>::Tap> tap_;  // set once a tap
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lk(s_->m);
  ++s_->receivers;
  return Receiver<T>(s_, s_->tail);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::Shared<T>>(capacity);
  s->receivers = 1;
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace kivo::rt::broadcast
