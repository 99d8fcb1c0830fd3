// RealtimeLease: one counted reference to the realtime joint controller held
// in a hand composite's realtime slot. The composite counts its leases under
// the slot's lock: when the last lease of the controller in the slot goes,
// the slot empties and the controller is detached from the hand; when the
// last lease of any controller goes after a disconnect, the hand session
// closes. A lease gives its reference back once, by release() or when it is
// destroyed.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "kivo_hand/device/core/realtime_controller.hpp"

namespace kivo_sdk::devices::kivo_hand {

class RealtimeLease {
 public:
  RealtimeLease() = default;
  RealtimeLease(std::shared_ptr<::kivo_hand::RealtimeController> controller, std::function<void()> on_release)
      : controller_(std::move(controller)), on_release_(std::move(on_release)) {}
  RealtimeLease(RealtimeLease&& other) noexcept
      : controller_(std::move(other.controller_)), on_release_(std::exchange(other.on_release_, nullptr)) {}
  RealtimeLease& operator=(RealtimeLease&& other) noexcept {
    if (this != &other) {
      release();
      controller_ = std::move(other.controller_);
      on_release_ = std::exchange(other.on_release_, nullptr);
    }
    return *this;
  }
  RealtimeLease(const RealtimeLease&) = delete;
  RealtimeLease& operator=(const RealtimeLease&) = delete;
  ~RealtimeLease() { release(); }

  // Null once released.
  ::kivo_hand::RealtimeController* get() const noexcept { return controller_.get(); }
  ::kivo_hand::RealtimeController* operator->() const noexcept { return controller_.get(); }
  explicit operator bool() const noexcept { return controller_ != nullptr; }

  void release() {
    controller_.reset();
    if (auto done = std::exchange(on_release_, nullptr)) done();
  }

 private:
  std::shared_ptr<::kivo_hand::RealtimeController> controller_;
  std::function<void()> on_release_;
};

}  // namespace kivo_sdk::devices::kivo_hand
