/*
 * Checks a pair of gains, naming the broken rule in the error.
 */
#include "kivo_sdk/devices/kivo_hand_2/mit_param.hpp"

#include <cmath>

namespace kivo_sdk::devices::kivo_hand_2 {

kivo::Result<kivo::Unit, Hand2Error> MitParam::validate(float kp, float kd) {
  // Must come before the sign test: NaN < 0.0f is false, so NaN would pass there.
  if (!std::isfinite(kp) || !std::isfinite(kd)) {
    return kivo::err(Hand2Error::InvalidParameter{"MitParam fields must be finite (no NaN/Infinity)"});
  }
  if (kp < 0.0f || kd < 0.0f) {
    return kivo::err(Hand2Error::InvalidParameter{"MitParam fields (kp, kd) must be non-negative"});
  }
  return kivo::Unit{};
}

}  // namespace kivo_sdk::devices::kivo_hand_2
