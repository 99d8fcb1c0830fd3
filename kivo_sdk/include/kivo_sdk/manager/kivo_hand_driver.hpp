// The manager's first-generation hand driver over kivo_hand: hands and gloves
// found and opened through HandPorts, the back-end a hand composite.
#pragma once

#include <memory>

#include "kivo_sdk/devices/kivo_hand/hand_ports.hpp"
#include "kivo_sdk/manager/native_hand_driver.hpp"

namespace kivo_sdk::manager {

// Over the system's USB library (the process's default).
std::shared_ptr<NativeHandDriver> kivo_hand_driver();
std::shared_ptr<NativeHandDriver> kivo_hand_driver(devices::kivo_hand::HandPorts ports);

}  // namespace kivo_sdk::manager
