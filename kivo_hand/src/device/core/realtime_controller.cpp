/*
 * Sends joint targets over the link it shares with the session and returns the efforts last stored
 * there. The target check is also used by HandSession, so both paths refuse the same values.
 */
#include "kivo_hand/device/core/realtime_controller.hpp"

#include <fmt/format.h>

#include <cmath>

#include "kivo_hand/error/conversions.hpp"

namespace kivo_hand {

kivo::Result<kivo::Unit, HandError> check_joint_targets(const JointValues& targets) {
  for (std::size_t n = 0; n < kJointCount; ++n) {
    // Only NaN and infinities are refused here, not values beyond a joint's limits. The error
    // names the first bad joint.
    if (!std::isfinite(targets[n])) {
      return kivo::err(
          HandError(HandError::InvalidArgument{fmt::format("joint target {} is not finite: {}", n, targets[n])}));
    }
  }
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, HandError> RealtimeController::set_target_position(const JointValues& targets) {
  if (auto checked = check_joint_targets(targets); !checked) return checked;
  auto sent = link_->send_targets(to_joint_angles(targets), kPdoTargetMode);
  if (!sent) return kivo::err(link_send_error(sent.error()));
  return kivo::Unit{};
}

kivo::Result<JointValues, HandError> RealtimeController::actual_effort() const {
  if (!effort_feedback_) {
    return kivo::err(HandError(HandError::Unsupported{"effort feedback requires full-system firmware >= 1.2.0"}));
  }
  // Comes from the stored feedback that received frames fill, so it neither asks the device nor
  // waits for a new frame.
  return link_->feedback().efforts();
}

}  // namespace kivo_hand
