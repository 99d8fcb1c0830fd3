// RealtimeController: drives the hand at the host's own control rate. A
// target update is one PDO frame written on the caller's thread with no
// reply; the actual values are the link's latest feedback, copied without
// I/O or lock. The controller runs no thread or timer and keeps the link
// alive as long as it lives.
#pragma once

#include <memory>

#include "kivo_core/result.hpp"
#include "kivo_hand/device/core/hand_link.hpp"
#include "kivo_hand/device/wire/pdo_codec.hpp"
#include "kivo_hand/error/hand_error.hpp"

namespace kivo_hand {

// What a hand session's realtime slot sends joint targets through.
class RealtimeTarget {
 public:
  virtual ~RealtimeTarget() = default;
  virtual kivo::Result<kivo::Unit, HandError> send_joint_targets(const JointValues& targets) = 0;
};

// InvalidArgument "joint target {n} is not finite: {value}" for the first NaN
// or infinite target: a host bug must not move a joint to 0 or full travel.
kivo::Result<kivo::Unit, HandError> check_joint_targets(const JointValues& targets);

class RealtimeController final : public RealtimeTarget {
 public:
  RealtimeController(std::shared_ptr<HandLink> link, bool effort_feedback)
      : link_(std::move(link)), effort_feedback_(effort_feedback) {}

  // Targets in radians, joint order: rounded to counts, clamped to the i32
  // range, mirrored joints negated; one frame, no reply awaited. A failed
  // transport (also one recorded earlier) is UsbIo with its text, another
  // link error Internal; a non-finite target is refused, nothing sent.
  kivo::Result<kivo::Unit, HandError> set_target_position(const JointValues& targets);
  // The latest positions in radians; zeros before the first frame, the last
  // values after the link stopped. Never fails.
  JointValues actual_position() const noexcept { return link_->feedback().positions(); }
  // The latest efforts; Unsupported without full-system firmware 1.2.0.
  kivo::Result<JointValues, HandError> actual_effort() const;

  kivo::Result<kivo::Unit, HandError> send_joint_targets(const JointValues& targets) override {
    return set_target_position(targets);
  }

 private:
  std::shared_ptr<HandLink> link_;
  bool effort_feedback_;
};

}  // namespace kivo_hand
