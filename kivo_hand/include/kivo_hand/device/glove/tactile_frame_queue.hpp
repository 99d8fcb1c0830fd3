// The bounded queue of tactile data frames between the glove's receive
// thread and its consumer: a push into a full queue discards the oldest
// frame, so the consumer sees at most the newest four.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "kivo_hand/frame/tactile_frame.hpp"

namespace kivo_hand {

class TactileFrameQueue {
 public:
  static constexpr std::size_t kCapacity = 4;

  void push(const TactileDataFrame& frame) {
    std::lock_guard lock(mutex_);
    if (frames_.size() == kCapacity) frames_.pop_front();
    frames_.push_back(frame);
  }
  // The oldest frame, or none; never waits.
  std::optional<TactileDataFrame> try_pop() {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return std::nullopt;
    auto f = frames_.front();
    frames_.pop_front();
    return f;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<TactileDataFrame> frames_;
};

}  // namespace kivo_hand
