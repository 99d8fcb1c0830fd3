/*
 * Writes one decoded PDO frame into the shared joint feedback, converting positions from counts to
 * radians. A frame with positions only leaves the stored efforts and fault words as they were.
 */
#include "kivo_hand/device/core/joint_feedback.hpp"

#include <variant>

#include "kivo_hand/device/demux/joint_fault_log.hpp"

namespace kivo_hand {

void store_pdo_feedback(JointFeedback& feedback, const PdoFeedback& frame) {
  if (const auto* p = std::get_if<PdoFeedback::Positions>(&frame.data)) {
    for (std::size_t n = 0; n < kJointCount; ++n) feedback.store_position(n, counts_to_radians(n, p->counts[n]));
    return;
  }
  const auto& records = std::get<PdoFeedback::PositionEffortFaults>(frame.data).joints;
  for (std::size_t n = 0; n < kJointCount; ++n) {
    const JointRecord& r = records[n];
    feedback.store_position(n, counts_to_radians(n, r.position));
    feedback.store_effort(n, static_cast<double>(r.effort));
    // The swap returns the word of the previous frame, which lets the fault log report only bits
    // that were not set before.
    const std::uint32_t previous = feedback.swap_fault_word(n, r.faults);
    joint_fault_log(n / kJointsPerFinger, n % kJointsPerFinger, previous, r.faults);
  }
}

}  // namespace kivo_hand
