// What the hand_joint_angles task leaves for hand_skeleton and tip_poses:
// the forward-kinematics result of the latest solved frame, in one slot per
// glove, and the rules that turn a solved frame into the three messages
// (shared with the offline pipeline).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/algorithms/hand_solver/hand_solver.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {

// The forward kinematics of one solved frame.
struct FkSnapshot {
  std::array<algorithms::hand_solver::NamedPose, 21> joints{};
  std::array<kivo_core::schemas::Pose, 5> tips{};
  std::uint64_t timestamp_us = 0;
  std::array<double, 5> finger_confidences{};
  std::uint32_t seq = 0;

  static FkSnapshot from_solution(const algorithms::hand_solver::HandSolution& solution);
};

// The latest snapshot of one glove; empty at first. The writer swaps the
// reference, readers copy it; neither holds the lock for longer.
class FkSnapshotSlot {
 public:
  using Ptr = std::shared_ptr<const FkSnapshot>;
  void publish(Ptr snapshot);
  Ptr latest() const;

 private:
  mutable std::shared_mutex m_;
  Ptr snapshot_;
};

// The glove's slot, made on first use and kept for the process's lifetime.
std::shared_ptr<FkSnapshotSlot> fk_snapshot_slot(std::string_view sn);

// The solution's angles under the EMF frame's header.
kivo_core::schemas::HandJointAngles joint_angles_message(const algorithms::hand_solver::HandSolution& solution);

// The skeleton of `s` in `wrist_frame`, with the snapshot's seq and time; the
// wrist's confidence is the mean of the fingers', each finger joint's its
// finger's.
kivo_core::schemas::HandSkeleton skeleton_message(const FkSnapshot& s, std::string_view wrist_frame);

// The five tip poses of `s` in `wrist_frame` under the given seq and the
// snapshot's time, each with its finger's confidence.
kivo_core::schemas::FingertipPoses tip_poses_message(const FkSnapshot& s, std::string_view wrist_frame,
                                                     std::uint32_t seq);

}  // namespace kivo_sdk::devices::kivo_glove::handlers
