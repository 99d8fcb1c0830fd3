// The offline glove pipeline: the glove's computed data from recorded or
// externally produced input, without a device and without the subscription
// hub. Hand joint angles, skeleton and fingertip poses come from one EMF pose
// array, solved once per distinct input (the last one is cached); the
// processed IMU record of a segment comes from one raw sample through that
// segment's filter. The rules are those of the live topics.
//
// Shared: the C handle holds one reference and each running computation
// another. One mutex serialises every computation on a pipeline.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/algorithms/hand_solver/hand_solver.hpp"
#include "kivo_sdk/algorithms/imu_fusion.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_model.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove {

// Segment indices of compute_imu_data.
enum class ImuSegment : std::size_t { Palm = 0, Thumb = 1, Index = 2, Middle = 3, Ring = 4, Pinky = 5 };
inline constexpr std::size_t kImuSegments = 6;

class OfflinePipeline;

// Loads the parameter store of `sn` for the current SDK user (a glove store,
// only to find the hand model), resolves the hand model (the explicit path,
// else the user's model, else the built-in one with a warning), builds the
// hand solver and six IMU filters (alpha 0.98). Failures are
// SdkError::Internal; nothing is written.
kivo::Result<std::shared_ptr<OfflinePipeline>, SdkError> create_offline_pipeline(
    std::string_view sn, Handedness side, const std::optional<std::string>& urdf_path);

class OfflinePipeline {
  struct Private {};

 public:
  OfflinePipeline(Private, std::string sn, Handedness side, model::UrdfSource source, std::optional<std::string> path,
                  algorithms::hand_solver::HandSolver solver);

  kivo::Result<kivo_core::schemas::HandJointAngles, SdkError> compute_hand_joint_angles(
      const kivo_core::schemas::EmfPoseArray& input);
  // Header seq and time from the solved frame, frame "l_wrist"/"r_wrist".
  kivo::Result<kivo_core::schemas::HandSkeleton, SdkError> compute_hand_skeleton(
      const kivo_core::schemas::EmfPoseArray& input);
  // Header seq: 1 for the first distinct input given poses, then 2, ...
  kivo::Result<kivo_core::schemas::FingertipPoses, SdkError> compute_tip_poses(
      const kivo_core::schemas::EmfPoseArray& input);
  // One step of the segment's filter: the sample with the orientation filled in.
  kivo::Result<kivo_core::schemas::ImuData, SdkError> compute_imu_data(ImuSegment segment,
                                                                       const kivo_core::schemas::ImuData& input);

  const std::string& serial_number() const noexcept { return sn_; }
  Handedness hand_side() const noexcept { return side_; }
  model::UrdfSource urdf_source() const noexcept { return source_; }
  // The path as given, or the user's model's; none for the built-in model.
  const std::optional<std::string>& urdf_source_path() const noexcept { return path_; }

  friend kivo::Result<std::shared_ptr<OfflinePipeline>, SdkError> create_offline_pipeline(
      std::string_view, Handedness, const std::optional<std::string>&);

 private:
  // Under m_: solves unless `input` is byte for byte the last solved input.
  kivo::Result<kivo::Unit, SdkError> ensure_solved(const kivo_core::schemas::EmfPoseArray& input);

  const std::string sn_;
  const Handedness side_;
  const model::UrdfSource source_;
  const std::optional<std::string> path_;

  std::mutex m_;
  algorithms::hand_solver::HandSolver solver_;
  std::vector<std::uint8_t> solved_input_;
  std::optional<algorithms::hand_solver::HandSolution> solution_;
  std::optional<kivo_core::schemas::HandSkeleton> skeleton_;
  std::optional<kivo_core::schemas::FingertipPoses> tips_;
  std::uint32_t tip_counter_ = 0;
  std::array<algorithms::ImuComplementaryFilter, kImuSegments> filters_;
};

}  // namespace kivo_sdk::devices::kivo_glove
