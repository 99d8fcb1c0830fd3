// The upload tests' virtual time and project key.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "kivo_sdk/telemetry/upload.hpp"

namespace kivo_sdk::telemetry::testing {

inline constexpr const char* kTestProjectKey = "phc_0123456789012345678901234567890123456789abc";

// Virtual time: every wait returns at once and is recorded; `step` runs at
// the start of each wait with the waits so far, and the worker stops once
// `waits` holds `stop_after` entries.
class VirtualWaiter final : public queue::UploadWaiter {
 public:
  explicit VirtualWaiter(std::size_t stop_after) : stop_after_(stop_after) {}
  bool wait(std::chrono::milliseconds d) override {
    if (step) step(waits);
    if (waits.size() >= stop_after_) {
      cancelled_ = true;
      return false;
    }
    waits.push_back(d);
    return true;
  }
  const std::atomic<bool>* cancel_flag() const override { return &cancelled_; }

  std::function<void(const std::vector<std::chrono::milliseconds>&)> step;
  std::vector<std::chrono::milliseconds> waits;

 private:
  std::size_t stop_after_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace kivo_sdk::telemetry::testing
