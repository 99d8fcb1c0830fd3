// Task synchronisation: Notify, Semaphore, an async Mutex held across waits,
// and CancellationToken. All are cheap shared handles: copies refer to the
// same object. Their futures borrow nothing and may outlive the handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "kivo_core/result.hpp"
#include "kivo_rt/detail/wake.hpp"

namespace kivo::rt {

namespace detail {
struct NotifyState;
struct SemaphoreState;
struct TokenState;
}  // namespace detail

// Wakes waiting tasks. notify_one() wakes one waiter or, when none waits,
// stores one permit (never more) for the next notified().
class Notify {
 public:
  Notify();

  class Notified {
   public:
    using Output = kivo::Unit;
    Notified(Notified&& o) noexcept;
    ~Notified();
    std::optional<Output> poll(Context& cx);

   private:
    friend class Notify;
    Notified(std::shared_ptr<detail::NotifyState> st, std::uint64_t epoch) : st_(std::move(st)), epoch_(epoch) {}
    std::shared_ptr<detail::NotifyState> st_;
    std::uint64_t epoch_;
    detail::WaitNode node_;
    bool done_ = false;
  };

  void notify_one() const;
  // Wakes every notified() future created before this call; stores nothing.
  void notify_waiters() const;
  Notified notified() const;

 private:
  std::shared_ptr<detail::NotifyState> st_;
};

// Returns its permit to the semaphore when dropped.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& o) noexcept : st_(std::move(o.st_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  ~SemaphorePermit();
  // Keeps the permit out of the semaphore for good.
  void forget() noexcept { st_.reset(); }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::SemaphoreState> st_;
};

// Counting semaphore with first-come-first-served waiters (one permit by default).
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits = 1);

  class Acquire {
   public:
    using Output = SemaphorePermit;
    Acquire(Acquire&& o) noexcept;
    ~Acquire();
    std::optional<Output> poll(Context& cx);

   private:
    friend class Semaphore;
    explicit Acquire(std::shared_ptr<detail::SemaphoreState> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::SemaphoreState> st_;
    detail::WaitNode node_;
    bool done_ = false;
  };

  Acquire acquire() const { return Acquire(st_); }
  std::optional<SemaphorePermit> try_acquire() const;
  void add_permits(std::size_t n) const;
  std::size_t available_permits() const;

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
};

// An asynchronous mutex around a T; its guard may be held across awaits.
template <class T>
class Mutex {
  struct Inner {
    explicit Inner(T v) : value(std::move(v)) {}
    Semaphore sem{1};
    T value;
  };

 public:
  Mutex() : Mutex(T{}) {}
  explicit Mutex(T value) : in_(std::make_shared<Inner>(std::move(value))) {}

  class Guard {
   public:
    T& operator*() const noexcept { return in_->value; }
    T* operator->() const noexcept { return &in_->value; }

   private:
    friend class Mutex;
    Guard(std::shared_ptr<Inner> in, SemaphorePermit p) : in_(std::move(in)), permit_(std::move(p)) {}
    std::shared_ptr<Inner> in_;
    SemaphorePermit permit_;
  };

  class Lock {
   public:
    using Output = Guard;
    std::optional<Output> poll(Context& cx) {
      auto p = acquire_.poll(cx);
      if (!p) return std::nullopt;
      return Guard(in_, std::move(*p));
    }

   private:
    friend class Mutex;
    explicit Lock(std::shared_ptr<Inner> in) : in_(in), acquire_(in->sem.acquire()) {}
    std::shared_ptr<Inner> in_;
    Semaphore::Acquire acquire_;
  };

  Lock lock() const { return Lock(in_); }
  std::optional<Guard> try_lock() const {
    auto p = in_->sem.try_acquire();
    if (!p) return std::nullopt;
    return Guard(in_, std::move(*p));
  }

 private:
  std::shared_ptr<Inner> in_;
};

// Cancellation signal shared by tasks; a child token is cancelled with its
// parent (and may be cancelled alone).
class CancellationToken {
 public:
  CancellationToken();

  class Cancelled {
   public:
    using Output = kivo::Unit;
    Cancelled(Cancelled&& o) noexcept;
    ~Cancelled();
    std::optional<Output> poll(Context& cx);

   private:
    friend class CancellationToken;
    explicit Cancelled(std::shared_ptr<detail::TokenState> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::TokenState> st_;
    detail::WaitNode node_;
  };

  void cancel() const;
  bool is_cancelled() const;
  CancellationToken child_token() const;
  Cancelled cancelled() const { return Cancelled(st_); }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::TokenState> st_;
};

}  // namespace kivo::rt
