// Helpers shared by the runtime tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/oneshot.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_rt/watch.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo::rt::testing {

using namespace std::chrono_literals;

inline Runtime make_runtime(std::size_t workers = 2, std::string name = "kivo-test") {
  RuntimeOptions opts;
  opts.thread_name = std::move(name);
  opts.worker_threads = workers;
  auto r = Runtime::multi_thread(std::move(opts));
  if (!r.ok()) {
    ADD_FAILURE() << "runtime: " << r.error().message;
    std::abort();
  }
  return std::move(r).value();
}

// Waits (from a plain thread) for a future, failing instead of hanging.
template <Pollable F>
std::optional<OutputOf<F>> wait_for(F&& f, Duration limit = std::chrono::seconds(10)) {
  auto r = wait_blocking(timeout(limit, std::forward<F>(f)));
  if (!r.ok()) return std::nullopt;
  auto inner = std::move(r).value();
  if (!inner.ok()) return std::nullopt;
  return std::move(inner).value();
}

// Counts wake-ups; lets a test poll a future by hand.
class CountingWaker : public detail::WakeTarget {
 public:
  void wake() override { wakes.fetch_add(1); }
  std::atomic<int> wakes{0};
};

class ManualPoller {
 public:
  ManualPoller() : target_(std::make_shared<CountingWaker>()) {}
  template <class F>
  auto poll(F& f) {
    Instant earliest = Instant::max();
    Context cx(Waker(target_), nullptr, &earliest);
    return f.poll(cx);
  }
  int wakes() const { return target_->wakes.load(); }

 private:
  std::shared_ptr<CountingWaker> target_;
};

// Forwards to `inner` and raises `waiting` once a poll of it has come back
// pending: from then on its waker is queued with whatever it waits for, so
// another thread may act on "the other side is now waiting".
template <Pollable F>
class Watched {
 public:
  using Output = OutputOf<F>;
  Watched(F inner, std::shared_ptr<std::atomic<bool>> waiting)
      : inner_(std::move(inner)), waiting_(std::move(waiting)) {}
  std::optional<Output> poll(Context& cx) {
    auto r = inner_.poll(cx);
    if (!r) waiting_->store(true);
    return r;
  }

 private:
  F inner_;
  std::shared_ptr<std::atomic<bool>> waiting_;
};

// Waits until a Watched future has gone pending (a test failure after 10 s).
inline bool until_waiting(const std::shared_ptr<std::atomic<bool>>& waiting) {
  return kivo_testing::wait_until([&] { return waiting->load(); });
}

// Sets a flag when destroyed: shows that a task's frame was torn down.
struct DropFlag {
  explicit DropFlag(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  DropFlag(DropFlag&& o) noexcept : flag(std::move(o.flag)) {}
  ~DropFlag() {
    if (flag) flag->store(true);
  }
  std::shared_ptr<std::atomic<bool>> flag;
};

}  // namespace kivo::rt::testing
