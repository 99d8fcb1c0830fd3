// The joint-command publisher handle of the second-generation hand: the hand
// it publishes to and its publisher with the sequence counter.
#pragma once

#include "frame/handle.hpp"
#include "kivo_sdk/device/kivo_hand_2/hand2_device.hpp"
#include "kivo_sdk_c.h"

namespace kivo_sdk_c {

struct Hand2CommandPublisher {
  kivo_sdk::device::kivo_hand_2::Hand2Device hand;
  kivo_sdk::device::kivo_hand_2::JointCommandPublisher publisher;
};

}  // namespace kivo_sdk_c

struct KivoJointCommandPublisher : kivo_sdk_c::HandleCell<kivo_sdk_c::Hand2CommandPublisher> {};
