/*
 * Computes joint angles, a skeleton and fingertip poses from EMF pose arrays, and fuses raw IMU
 * samples, for one glove side. The three EMF methods share one cached solution, which is solved
 * again when the input differs from the last one solved. Skeleton and tips are built from it on
 * first request and kept until the next solve. A single mutex covers the solution, the caches and
 * the IMU filters, so calls on one pipeline run one at a time.
 */
#include "kivo_sdk/devices/kivo_glove/offline_pipeline.hpp"

#include <fmt/format.h>

#include <utility>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/fk_snapshot.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/imu_fusion.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"
#include "kivo_sdk/params/param_definitions.hpp"
#include "kivo_sdk/params/param_store.hpp"

namespace kivo_sdk::devices::kivo_glove {

namespace schemas = kivo_core::schemas;
using algorithms::ImuComplementaryFilter;
using handlers::imu_fusion::kAlpha;

// The first failing step ends the creation with its error: loading the store, resolving the model,
// then building the solver from the model's text.
kivo::Result<std::shared_ptr<OfflinePipeline>, SdkError> create_offline_pipeline(
    std::string_view sn, Handedness side, const std::optional<std::string>& urdf_path) {
  // The store is needed only to find the hand model and is dropped after.
  const params::SdkParamStore::Ptr store =
      KIVO_TRY(params::SdkParamStore::load_for_current_user(sn, params::kGloveDeviceClass));
  model::OfflineHandModel model = KIVO_TRY(model::resolve_hand_model_offline(*store, side, urdf_path));
  auto solver = KIVO_TRY(algorithms::hand_solver::HandSolver::from_urdf(*model.text, side));
  return std::make_shared<OfflinePipeline>(OfflinePipeline::Private{}, std::string(sn), side, model.source,
                                           std::move(model.path), std::move(solver));
}

// There is one filter per IMU segment, picked by the segment's number in compute_imu_data, so
// samples of one segment do not disturb another's filter.
OfflinePipeline::OfflinePipeline(Private, std::string sn, Handedness side, model::UrdfSource source,
                                 std::optional<std::string> path, algorithms::hand_solver::HandSolver solver)
    : sn_(std::move(sn)),
      side_(side),
      source_(source),
      path_(std::move(path)),
      solver_(std::move(solver)),
      filters_{ImuComplementaryFilter(kAlpha), ImuComplementaryFilter(kAlpha), ImuComplementaryFilter(kAlpha),
               ImuComplementaryFilter(kAlpha), ImuComplementaryFilter(kAlpha), ImuComplementaryFilter(kAlpha)} {}

// The caller must hold m_. On success solution_ is set and belongs to `input`.
kivo::Result<kivo::Unit, SdkError> OfflinePipeline::ensure_solved(const schemas::EmfPoseArray& input) {
  // Encoding into a growing buffer cannot fail: there is no serialise error.
  std::vector<std::uint8_t> bytes = kivo_core::codec::encode_postcard(input);
  // The whole encoded input is compared, so a change in any encoded field forces a new solve, even
  // if the poses are the same.
  if (solution_ && bytes == solved_input_) return kivo::Unit{};
  // A failed solve returns before any member changes, so the earlier solution and its caches still
  // match solved_input_.
  auto solved = KIVO_TRY(solver_.solve(input));
  solved_input_ = std::move(bytes);
  solution_ = std::move(solved);
  // Both messages were made from the previous solution and would be stale after this point.
  skeleton_.reset();
  tips_.reset();
  return kivo::Unit{};
}

kivo::Result<schemas::HandJointAngles, SdkError> OfflinePipeline::compute_hand_joint_angles(
    const schemas::EmfPoseArray& input) {
  std::lock_guard lock(m_);
  KIVO_TRY(ensure_solved(input));
  return handlers::joint_angles_message(*solution_);
}

kivo::Result<schemas::HandSkeleton, SdkError> OfflinePipeline::compute_hand_skeleton(
    const schemas::EmfPoseArray& input) {
  std::lock_guard lock(m_);
  KIVO_TRY(ensure_solved(input));
  if (!skeleton_) {
    skeleton_ = handlers::skeleton_message(handlers::FkSnapshot::from_solution(*solution_), model::wrist_frame(side_));
  }
  return *skeleton_;
}

kivo::Result<schemas::FingertipPoses, SdkError> OfflinePipeline::compute_tip_poses(const schemas::EmfPoseArray& input) {
  std::lock_guard lock(m_);
  KIVO_TRY(ensure_solved(input));
  if (!tips_) {
    // Counts the messages built, not the calls: inputs A, A, B, A give the numbers 1, 1, 2, 3.
    ++tip_counter_;
    tips_ = handlers::tip_poses_message(handlers::FkSnapshot::from_solution(*solution_), model::wrist_frame(side_),
                                        tip_counter_);
  }
  return *tips_;
}

kivo::Result<schemas::ImuData, SdkError> OfflinePipeline::compute_imu_data(ImuSegment segment,
                                                                           const schemas::ImuData& input) {
  const auto index = static_cast<std::size_t>(segment);
  // An enum can hold a value outside its named ones, so the index is checked before it reaches
  // filters_.
  if (index >= kImuSegments) {
    return kivo::err(SdkError(SdkError::Internal{fmt::format("offline_pipeline: unknown IMU segment {}", index)}));
  }
  std::lock_guard lock(m_);
  return handlers::imu_fusion::fuse(filters_[index], input);
}

}  // namespace kivo_sdk::devices::kivo_glove
