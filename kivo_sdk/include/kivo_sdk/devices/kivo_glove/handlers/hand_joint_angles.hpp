// hand_joint_angles: per EMF frame the hand solver's joint angles. The task
// also leaves the frame's forward kinematics in the glove's snapshot slot
// (for hand_skeleton and tip_poses), the angles in the glove's joint-angle
// cache (for tactile_residual), and, while a synthesized topic of the glove
// runs, hands the frame to the fusion stage. It rebuilds its solver when the
// parameter store's hand-model generation moves on (a model that fails is
// tried once per generation). When it ends it removes the glove's cached
// angles, synthesized outputs and filter states. Log target
// "kivo_sdk::devices::kivo_glove::handlers::hand_joint_angles".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/algorithms/hand_solver/hand_solver.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/dependency_values.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/fk_snapshot.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/fusion_stage.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::hand_joint_angles {

inline constexpr std::string_view kTarget = log_target::kGloveHandJointAnglesTarget;
inline constexpr std::size_t kOutputCapacity = 16;
inline constexpr std::chrono::seconds kErrorWarnInterval{10};
inline constexpr std::chrono::milliseconds kSlowSolve{10};

// Replaces the process-wide fusion factory; empty: the built-in EMF-IMU
// fusion (hand_fusion), the default.
void set_fusion_factory(FusionFactory factory);

// The task's state and its per-frame work.
class JointAnglesTask {
 public:
  using Now = algorithms::hand_solver::HandSolver::Now;

  // The side's hand model (the online lookup) and its solver; the solver's
  // error when the model cannot be used.
  static kivo::Result<JointAnglesTask, SdkError> build(params::SdkParamStore::Ptr store, Handedness side, Now now = {});

  // Steps 3 to 7 for one decoded frame: reload check, solve (errors warned at
  // most once per 10 s), snapshot, cache, fusion. Nothing when the frame was
  // dropped.
  std::optional<kivo_core::schemas::HandJointAngles> on_frame(const kivo_core::schemas::EmfPoseArray& frame);
  // What the end of the task clears for the glove.
  void finish();

  const std::string& device_sn() const noexcept { return store_->device_sn(); }
  std::uint64_t generation() const noexcept { return generation_; }

 private:
  JointAnglesTask(params::SdkParamStore::Ptr store, Handedness side, algorithms::hand_solver::HandSolver solver,
                  std::uint64_t generation, Now now);
  void reload_if_changed();
  void run_fusion(const FusionFrame& frame);

  params::SdkParamStore::Ptr store_;
  Handedness side_;
  std::unique_ptr<algorithms::hand_solver::HandSolver> solver_;
  std::uint64_t generation_;
  std::uint64_t kf_epoch_;  // of the glove's filter states, see KfSharedState
  std::optional<std::uint64_t> failed_generation_;
  std::optional<algorithms::hand_solver::HandSolver::Clock::time_point> last_error_warning_;
  std::shared_ptr<FkSnapshotSlot> slot_;
  Now now_;
  std::unique_ptr<FusionStage> fusion_;
  bool fusion_active_ = false;
};

// The handler of hand_joint_angles: side from hand_side, the task's state;
// fails when the hand model cannot be solved with.
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime);

// Per message of `input` (emf_poses): the newest of those already waiting is
// solved, the others counted as lagged; ends when the input closes or no
// receiver of `output` is left.
kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         JointAnglesTask task);

}  // namespace kivo_sdk::devices::kivo_glove::handlers::hand_joint_angles
