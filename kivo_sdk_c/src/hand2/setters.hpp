// Effort limits and MIT gains of the second-generation hand: every value is
// checked before anything is sent, then the 20 values (or pairs) go to the
// hand in one typed SET of "effort_limit" or "mit_params".
#pragma once

#include <span>

#include "kivo_core/result.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/devices/kivo_hand_2/hand2_error.hpp"

namespace kivo_sdk_c::hand2 {

using kivo_sdk::devices::kivo_hand_2::Hand2Error;

struct MitPair {
  float kp;
  float kd;
};

// One limit for every joint: finite and not negative (-0.0 passes).
kivo::Result<kivo::Unit, Hand2Error> set_effort_limit_all(const kivo_sdk::device::KivoDevice& device, float limit);
// A limit per joint, 20 of them, each checked in joint order.
kivo::Result<kivo::Unit, Hand2Error> set_effort_limit_per_joint(const kivo_sdk::device::KivoDevice& device,
                                                                std::span<const float> limits);
// The gains of every joint, 20 pairs, each checked in joint order.
kivo::Result<kivo::Unit, Hand2Error> set_mit_params(const kivo_sdk::device::KivoDevice& device,
                                                    std::span<const MitPair> pairs);

}  // namespace kivo_sdk_c::hand2
