// The fixed transform from a glove hand model's wrist to its EMF transmitter
// (the joint "emf_tx_base_fixed"), read from the hand URDF. Log target
// "kivo_sdk::algorithms::hand_ik_solver".
#pragma once

#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/algorithms/hand_chain.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::algorithms {

inline constexpr std::string_view kHandIkTarget = log_target::kHandIkTarget;
inline constexpr std::string_view kEmfTxJoint = "emf_tx_base_fixed";

class HandIk {
 public:
  // The transmitter joint's origin; a model without the joint gives the
  // identity with a warning. Text that is not a URDF is SdkError::Internal
  // "Failed to parse URDF string: {}".
  static kivo::Result<HandIk, SdkError> from_urdf(std::string_view urdf);

  const Pose& wrist_to_emf_tx() const noexcept { return wrist_to_emf_tx_; }

 private:
  explicit HandIk(Pose p) : wrist_to_emf_tx_(p) {}
  Pose wrist_to_emf_tx_;
};

}  // namespace kivo_sdk::algorithms
