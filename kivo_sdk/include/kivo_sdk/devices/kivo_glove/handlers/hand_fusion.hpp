// The fusion stage of the hand_joint_angles task: per solved EMF frame, each
// finger's EMF pose and solver angles are fused with the finger's shared
// online joint filter (finger_fusion), and the fused joint angles, the
// skeleton and the fingertip poses of the fused fingers go into the glove's
// synthesized outputs as new objects. The stage is the default of the task's
// fusion factory. Log target that of hand_joint_angles.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/algorithms/finger_fusion.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/fusion_stage.hpp"
#include "kivo_sdk/devices/kivo_glove/model/kf_shared.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::hand_fusion {

inline constexpr std::uint64_t kHealthEvery = 600;

// The process-wide smoothed duration of the stage (ms) and its frame count.
class FusionHealth {
 public:
  // Adds one frame of `ms`; logs the health line every kHealthEvery frames.
  void add(double ms);
  double ema_ms() const noexcept;
  std::uint64_t frames() const noexcept;

 private:
  mutable std::mutex m_;
  double ema_ = 0;
  std::uint64_t frames_ = 0;
};
FusionHealth& fusion_health();

// A fused finger's forward kinematics, by the index of its first skeleton joint.
struct FusedFinger {
  std::size_t first_joint = 0;
  algorithms::finger_fusion::FingerFk fk;
};

// The three synthesized messages of one frame.
struct SynthesizedFrame {
  kivo_core::schemas::FusedHandJointAngles joint_angles;
  kivo_core::schemas::HandSkeleton skeleton;
  kivo_core::schemas::FingertipPoses tips;
};

// Builds the three messages from the frame, the fused fingers' results (none
// for a finger without geometry) and the wrist frame name.
SynthesizedFrame synthesized_frame(const hand_joint_angles::FusionFrame& frame,
                                   const std::array<std::optional<algorithms::finger_fusion::FingerResult>, 5>& fused,
                                   std::string_view wrist_frame);

class HandFusion final : public hand_joint_angles::FusionStage {
 public:
  HandFusion(params::SdkParamStore::Ptr store, Handedness side);

  void run(const hand_joint_angles::FusionFrame& frame) override;
  void reset() override;

  // For tests: the fingers' fusion state (thumb to pinky), whether the
  // finger list exists.
  const algorithms::finger_fusion::FingerFusion& finger(std::size_t k) const { return fingers_.at(k); }
  bool has_finger_list() const noexcept { return !filters_.empty(); }

 private:
  void build_finger_list();

  params::SdkParamStore::Ptr store_;
  Handedness side_;
  std::string sn_;
  std::string wrist_frame_;
  std::array<double, 3> thumb_base_;
  std::optional<double> previous_time_;
  std::vector<std::shared_ptr<model::KfSharedState>> filters_;  // empty until the first fused frame
  std::array<algorithms::finger_fusion::FingerFusion, 5> fingers_;
};

std::unique_ptr<hand_joint_angles::FusionStage> make_stage(const params::SdkParamStore::Ptr& store, Handedness side);

}  // namespace kivo_sdk::devices::kivo_glove::handlers::hand_fusion
