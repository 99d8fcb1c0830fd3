// A bounded queue that producers never wait on: a full queue refuses the
// entry, a closed one refuses everything. One consumer takes entries without
// waiting, or waits a bounded time for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace kivo_sdk::calibration_recording {

enum class PushResult : std::uint8_t { Pushed, Full, Closed };

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  PushResult try_push(T value) {
    {
      std::lock_guard l(m_);
      if (closed_) return PushResult::Closed;
      if (items_.size() >= capacity_) return PushResult::Full;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return PushResult::Pushed;
  }
  std::optional<T> try_pop() {
    std::lock_guard l(m_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // Returns once an entry is there, the queue is closed or `d` has passed.
  void wait_for(std::chrono::nanoseconds d) {
    std::unique_lock l(m_);
    cv_.wait_for(l, d, [&] { return closed_ || !items_.empty(); });
  }
  void close() {
    {
      std::lock_guard l(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard l(m_);
    return closed_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace kivo_sdk::calibration_recording
