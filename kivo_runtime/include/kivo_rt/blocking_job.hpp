// A job of a runtime's blocking pool: a plain function run on a pool thread,
// whose value a JoinHandle awaits like a task's.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "kivo_rt/task.hpp"

namespace kivo::rt::detail {

// What the pool runs: a job is run once, or cancelled if the runtime shuts
// down before a thread takes it.
class BlockingJobBase {
 public:
  virtual ~BlockingJobBase() = default;
  virtual void run() noexcept = 0;
  virtual void cancel() noexcept = 0;
};

template <class R, class F>
class BlockingJob final : public JoinState<R>, public BlockingJobBase {
 public:
  explicit BlockingJob(F f) : f_(std::move(f)) {}
  void request_abort() override { abort_.store(true, std::memory_order_release); }
  void run() noexcept override {
    if (abort_.load(std::memory_order_acquire)) return cancel();
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(f_);
        this->finish(kivo::Unit{});
      } else {
        this->finish(std::invoke(f_));
      }
    } catch (...) {
      this->finish(kivo::err(JoinError::panicked(panic_message(std::current_exception()))));
    }
  }
  void cancel() noexcept override { this->finish(kivo::err(JoinError::cancelled())); }

 private:
  F f_;
  std::atomic<bool> abort_{false};
};

}  // namespace kivo::rt::detail
