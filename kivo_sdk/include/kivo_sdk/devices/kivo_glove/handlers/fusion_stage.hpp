// The fusion stage of the hand_joint_angles task as the task sees it: the
// solved frame it is handed and the interface of the stage, made per task by
// a factory (hand_fusion's by default).
#pragma once

#include <functional>
#include <memory>

#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/algorithms/hand_solver/hand_solver.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::hand_joint_angles {

// One solved frame as the fusion stage sees it.
struct FusionFrame {
  const kivo_core::schemas::EmfPoseArray& emf;
  const algorithms::hand_solver::HandSolution& solution;
  const kivo_core::schemas::HandJointAngles& angles;
};

// The EMF-IMU fusion of a glove's synthesized topics, one per task: run on
// each solved frame while a synthesized topic of the glove runs, reset when
// the last one has gone.
class FusionStage {
 public:
  virtual ~FusionStage();
  virtual void run(const FusionFrame& frame) = 0;
  virtual void reset() = 0;
};
using FusionFactory =
    std::function<std::unique_ptr<FusionStage>(const params::SdkParamStore::Ptr& store, Handedness side)>;

}  // namespace kivo_sdk::devices::kivo_glove::handlers::hand_joint_angles
