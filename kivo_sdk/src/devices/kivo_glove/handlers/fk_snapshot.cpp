/*
 * Keeps the latest hand solution of each glove in a slot found by serial number, and builds the
 * outgoing messages from solutions and snapshots. Writers replace the whole snapshot instead of
 * editing it, so a reader can go on using the one it got from latest while newer ones are
 * published.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/fk_snapshot.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kivo_sdk::devices::kivo_glove::handlers {

namespace schemas = kivo_core::schemas;

FkSnapshot FkSnapshot::from_solution(const algorithms::hand_solver::HandSolution& solution) {
  FkSnapshot s;
  s.joints = solution.joints;
  s.tips = solution.tips;
  s.timestamp_us = solution.header.timestamp_us;
  s.finger_confidences = solution.confidences;
  s.seq = solution.header.seq;
  return s;
}

void FkSnapshotSlot::publish(Ptr snapshot) {
  std::unique_lock lock(m_);
  // The swap leaves the old snapshot in the parameter, which is destroyed after the lock, so
  // freeing it does not hold up readers.
  snapshot_.swap(snapshot);
}

FkSnapshotSlot::Ptr FkSnapshotSlot::latest() const {
  std::shared_lock lock(m_);
  return snapshot_;
}

std::shared_ptr<FkSnapshotSlot> fk_snapshot_slot(std::string_view sn) {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static auto& m = *new std::shared_mutex();
  static auto* slots = new std::map<std::string, std::shared_ptr<FkSnapshotSlot>, std::less<>>();
  {
    std::shared_lock lock(m);
    if (const auto it = slots->find(sn); it != slots->end()) return it->second;
  }
  // Another thread may have added the slot between the two locks; try_emplace then finds it and
  // both callers share one slot. A new entry is filled before the exclusive lock is released, so
  // no reader sees it null. Slots are not removed.
  std::unique_lock lock(m);
  auto [it, inserted] = slots->try_emplace(std::string(sn));
  if (inserted) it->second = std::make_shared<FkSnapshotSlot>();
  return it->second;
}

schemas::HandJointAngles joint_angles_message(const algorithms::hand_solver::HandSolution& solution) {
  schemas::HandJointAngles out;
  out.header = solution.header;
  out.fingers.assign(solution.fingers.begin(), solution.fingers.end());
  return out;
}

schemas::HandSkeleton skeleton_message(const FkSnapshot& s, std::string_view wrist_frame) {
  schemas::HandSkeleton out;
  out.header.seq = s.seq;
  out.header.timestamp_us = s.timestamp_us;
  out.header.frame_id = std::string(wrist_frame);
  double sum = 0;
  for (const double c : s.finger_confidences) sum += c;
  out.joints.reserve(s.joints.size());
  for (std::size_t i = 0; i < s.joints.size(); ++i) {
    schemas::SkeletonJoint j;
    j.name = std::string(s.joints[i].name);
    j.pose = s.joints[i].pose;
    // Joint 0 belongs to no finger and gets the mean of the five confidences. The others come in
    // fours: joints 1 to 4 use finger 0, joint 5 gives (5 - 1) / 4 = 1, and joint 20 gives 4.
    j.confidence = static_cast<float>(i == 0 ? sum / 5.0 : s.finger_confidences[(i - 1) / 4]);
    out.joints.push_back(std::move(j));
  }
  return out;
}

// The sequence number is the caller's, unlike in skeleton_message, which takes the snapshot's.
schemas::FingertipPoses tip_poses_message(const FkSnapshot& s, std::string_view wrist_frame, std::uint32_t seq) {
  schemas::FingertipPoses out;
  out.header.seq = seq;
  out.header.timestamp_us = s.timestamp_us;
  out.header.frame_id = std::string(wrist_frame);
  out.poses.reserve(s.tips.size());
  for (std::size_t f = 0; f < s.tips.size(); ++f) {
    schemas::FingertipPose p;
    p.pose = s.tips[f];
    p.confidence = static_cast<float>(s.finger_confidences[f]);
    out.poses.push_back(p);
  }
  return out;
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers
