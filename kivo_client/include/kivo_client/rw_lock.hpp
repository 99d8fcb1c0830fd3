// A value behind a reader-writer lock.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kivo_client {

// A value behind a reader-writer lock; the guards give access while held.
template <class T>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  // Guards point at m_ and value_ inside this object, so it must stay in place and outlive them;
  // deleting the copies also leaves no implicit move.
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  class ReadGuard {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

   private:
    friend class RwLock;
    ReadGuard(std::shared_mutex& m, const T& v) : lock_(m), value_(&v) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class RwLock;
    WriteGuard(std::shared_mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
  };

  // Waits while a WriteGuard is held; a temporary guard, as in *lock.read(), keeps the lock until
  // the full expression ends.
  ReadGuard read() const { return ReadGuard(m_, value_); }
  // Waits for every other guard to go, so a thread must release its own ReadGuard first.
  WriteGuard write() { return WriteGuard(m_, value_); }

 private:
  // Mutable so that the const read() can lock it.
  mutable std::shared_mutex m_;
  T value_;
};

}  // namespace kivo_client
