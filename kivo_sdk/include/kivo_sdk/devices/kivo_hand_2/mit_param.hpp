// The check of one joint's MIT gains before they are written to the hand's
// "mit_params" (the record itself is kivo_core::schemas::MitParam).
#pragma once

#include "kivo_core/result.hpp"
#include "kivo_sdk/devices/kivo_hand_2/hand2_error.hpp"

namespace kivo_sdk::devices::kivo_hand_2 {

struct MitParam {
  // Both gains finite, then both non-negative; InvalidParameter otherwise.
  static kivo::Result<kivo::Unit, Hand2Error> validate(float kp, float kd);
};

}  // namespace kivo_sdk::devices::kivo_hand_2
