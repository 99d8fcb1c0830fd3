// The read-back of a second-generation hand's MIT gains when the device
// registers: one log line (target
// "kivo_sdk::devices::kivo_hand_2::hand_resources") with every joint's gains,
// or why they could not be read. The connection never depends on it.
#pragma once

#include <memory>
#include <string_view>

#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::device::kivo_hand_2 {

inline constexpr std::string_view kHandResourcesTarget = log_target::kHand2ResourcesTarget;

// Does nothing unless the device is of class 2.
void hand2_param_readback(std::string_view device_name, const std::shared_ptr<const device::KivoDevice>& device);

}  // namespace kivo_sdk::device::kivo_hand_2
