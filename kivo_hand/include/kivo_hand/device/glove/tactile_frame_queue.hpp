// The bounded queue of tactile data frames between the glove's receive
// thread and its consumer: a push into a full queue discards the oldest
// frame, so the consumer sees at most the newest four.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>

#include "kivo_hand/frame/tactile_data_frame.hpp"

namespace kivo_hand {

class TactileFrameQueue {
 public:
  static constexpr std::size_t kCapacity = 4;

  void push(const TactileDataFrame& frame) {
    std::lock_guard lock(mutex_);
    if (count_ == kCapacity) {
      head_ = (head_ + 1) % kCapacity;
      --count_;
    }
    frames_[(head_ + count_) % kCapacity] = frame;
    ++count_;
  }
  // The oldest frame, or none; never waits.
  std::optional<TactileDataFrame> try_pop() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return std::nullopt;
    std::optional<TactileDataFrame> f(frames_[head_]);
    head_ = (head_ + 1) % kCapacity;
    --count_;
    return f;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  // A ring: no allocation per frame.
  std::array<TactileDataFrame, kCapacity> frames_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace kivo_hand
