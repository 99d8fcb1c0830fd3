// A thread's parking spot: the futex word a sleeping thread waits on.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "kivo_rt/detail/wake.hpp"

namespace kivo::rt::detail {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A thread's wake-up flag on one futex word: a wake costs a system call only
// when the thread really sleeps, and the woken thread takes no lock that the
// waking one might still hold.
class Parker final : public WakeTarget {
 public:
  void wake() override {
    if (state_.exchange(kNotified, std::memory_order_acq_rel) == kParked) futex_wake();
  }
  // Only the owning thread parks. With a `spin` budget it first watches the
  // flag for up to that long (never past `deadline`), so a wake that comes
  // meanwhile costs neither side a system call. False when a wake was there
  // already and the thread did not wait at all.
  bool park_until(Instant deadline, std::chrono::nanoseconds spin = {}) {
    if (state_.exchange(kEmpty, std::memory_order_acquire) == kNotified) return false;
    if (spin.count() > 0 && spin_until(std::min(deadline, Clock::now() + spin))) return true;
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kParked, std::memory_order_acquire)) {
      state_.store(kEmpty, std::memory_order_relaxed);  // woken in between
      return true;
    }
    for (;;) {
      futex_wait(deadline);
      int notified = kNotified;
      if (state_.compare_exchange_strong(notified, kEmpty, std::memory_order_acquire)) return true;
      if (deadline != Instant::max() && Clock::now() >= deadline) {
        // Time is up; a wake that came meanwhile is taken with it.
        state_.store(kEmpty, std::memory_order_release);
        return true;
      }
    }
  }

 private:
  static constexpr int kEmpty = 0;
  static constexpr int kParked = 1;
  static constexpr int kNotified = 2;

  // True once a wake came (and was taken) before `until`.
  bool spin_until(Instant until) noexcept {
    for (unsigned i = 1;; ++i) {
      if (state_.load(std::memory_order_relaxed) == kNotified) {
        state_.exchange(kEmpty, std::memory_order_acquire);
        return true;
      }
      cpu_relax();
      if (i % 64 == 0) {
        if (Clock::now() >= until) return false;
        // The thread that will wake this one may be waiting for this CPU.
        std::this_thread::yield();
      }
    }
  }
  int* word() noexcept { return reinterpret_cast<int*>(&state_); }
  void futex_wake() noexcept { (void)::syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
  // Sleeps while the word says parked, until `deadline` (steady clock, which
  // is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET measures against).
  void futex_wait(Instant deadline) noexcept {
    timespec at{};
    const timespec* until = nullptr;
    if (deadline != Instant::max()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
      at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      until = &at;
    }
    (void)::syscall(SYS_futex, word(), FUTEX_WAIT_BITSET_PRIVATE, kParked, until, nullptr, FUTEX_BITSET_MATCH_ANY);
  }

  std::atomic<int> state_{kEmpty};
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
};

}  // namespace kivo::rt::detail
