/*
 * Turns a frame of five receiver poses into joint angles, skeleton poses, fingertip poses and
 * confidences by way of an exchangeable IK backend. from_urdf builds the backend, turns on its
 * parallel execution and reads joint names and limits from the same URDF; solve then converts the
 * input, runs the backend, checks the angles and lays out the result. Angles are matched to joints
 * by index alone, so the backend must use the order that movable_joints produces. Joint limits
 * lead to warnings and do not change the angles.
 */
#include "kivo_sdk/algorithms/hand_solver/hand_solver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kivo_formats/urdf/urdf.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_sdk::algorithms::hand_solver {

namespace {

namespace schemas = kivo_core::schemas;
using kivo_formats::urdf::Joint;
using kivo_formats::urdf::JointType;

SdkError internal(std::string text) { return SdkError(SdkError::Internal{std::move(text)}); }

// The movable joints from the receiver coil of each finger back to the
// root, root first, fingers thumb to pinky.
kivo::Result<std::vector<HandJoint>, SdkError> movable_joints(const kivo_formats::urdf::Robot& robot) {
  // Both maps hold views and pointers into robot.joints, so they are valid only while that list
  // stays unchanged. For duplicate names or child links, emplace keeps the first joint.
  std::unordered_map<std::string_view, const Joint*> by_name;
  std::unordered_map<std::string_view, const Joint*> by_child;
  for (const Joint& j : robot.joints) {
    by_name.emplace(j.name, &j);
    by_child.emplace(j.child, &j);
  }
  std::vector<HandJoint> out;
  for (const std::string_view coil : kCoilJoints) {
    const auto start = by_name.find(coil);
    if (start == by_name.end())
      return kivo::err(internal(fmt::format("hand_solver: URDF missing expected joint '{}'", coil)));
    std::vector<HandJoint> chain;
    std::unordered_set<std::string_view> seen;
    for (const Joint* j = start->second; j != nullptr;) {
      // The walk has no other stop than a missing parent, so a loop in the links would run forever
      // without this check.
      if (!seen.insert(j->name).second) {
        return kivo::err(internal(fmt::format("hand_solver: cycle detected while tracing joint '{}'", j->name)));
      }
      if (j->type != JointType::Fixed) {
        HandJoint h{j->name, false, 0, 0};
        // Joints without a usable range, such as continuous ones, keep limited false, and their
        // zero bounds are then ignored.
        if ((j->type == JointType::Revolute || j->type == JointType::Prismatic) && j->limit) {
          h.limited = true;
          h.lower = j->limit->lower;
          h.upper = j->limit->upper;
        }
        chain.push_back(std::move(h));
      }
      // The next joint towards the root is the one whose child is this joint's parent link; none
      // means the root is reached.
      const auto parent = by_child.find(j->parent);
      j = parent == by_child.end() ? nullptr : parent->second;
    }
    std::reverse(chain.begin(), chain.end());
    for (HandJoint& h : chain) out.push_back(std::move(h));
  }
  // solve indexes joints_ up to kMovableJoints, so the count must match exactly. The seen set is
  // per finger, so a movable joint shared by two fingers is counted twice.
  if (out.size() != kMovableJoints) {
    return kivo::err(
        internal(fmt::format("hand_solver: expected {} movable URDF joints, got {}", kMovableJoints, out.size())));
  }
  return out;
}

schemas::Pose to_pose(const IkFkFrame& f) {
  schemas::Pose p;
  p.position = f.position;
  p.orientation = {f.orientation[0], f.orientation[1], f.orientation[2], f.orientation[3]};
  return p;
}

}  // namespace

// The warning slots are sized from the member joints_, as the parameter has been moved from by
// then; the member must therefore be declared before them. An empty now falls back to the real
// clock.
HandSolver::HandSolver(std::unique_ptr<IkBackend> ik, std::vector<HandJoint> joints, Handedness side, Now now)
    : ik_(std::move(ik)),
      joints_(std::move(joints)),
      last_overshoot_warning_(joints_.size()),
      side_(side),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

kivo::Result<HandSolver, SdkError> HandSolver::from_urdf(std::string_view urdf, Handedness side, Now now) {
  auto ik = make_ik_backend(urdf);
  if (!ik) return kivo::err(internal(fmt::format("hand_solver: IK construction failed: {}", ik.error())));
  if (auto attached = (*ik)->attach_parallel_pool(); !attached) {
    return kivo::err(internal(fmt::format("hand_solver: failed to set parallel execution: {}", attached.error())));
  }
  auto robot = kivo_formats::urdf::parse_urdf(urdf);
  if (!robot) return kivo::err(internal(fmt::format("hand_solver: failed to parse URDF: {}", robot.error().text())));
  auto joints = KIVO_TRY(movable_joints(*robot));
  return HandSolver(std::move(*ik), std::move(joints), side, std::move(now));
}

void HandSolver::check_overshoot(std::size_t index, double angle) {
  const HandJoint& j = joints_[index];
  if (!j.limited) return;
  double overshoot = 0;
  if (angle < j.lower) overshoot = j.lower - angle;
  else if (angle > j.upper) overshoot = angle - j.upper;
  // Differences up to 1e-6 pass as rounding noise. With an upper limit of 1.5, an angle of 1.6
  // gives an overshoot of 0.1 and goes on to the rate limit.
  if (!(overshoot > 1e-6)) return;
  const Clock::time_point t = now_();
  auto& last = last_overshoot_warning_[index];
  // The cast drops fractions, so 9.9 seconds counts as 9 and stays quiet; the same joint can warn
  // again after 10 seconds. Each joint has its own timer.
  if (last && std::chrono::duration_cast<std::chrono::seconds>(t - *last).count() <= 9) return;
  last = t;
  KIVO_WARN(kTarget, "hand_solver({}): caliber joint '{}' (index {}) overshoot {}", debug_name(side_), j.name, index,
            overshoot);
}

kivo::Result<HandSolution, SdkError> HandSolver::solve(const schemas::EmfPoseArray& frame) {
  if (frame.poses.size() != kFingers) {
    return kivo::err(
        internal(fmt::format("hand_solver({}): expected 5 EMF poses, got {}", debug_name(side_), frame.poses.size())));
  }
  std::array<IkEmfPose, kFingers> poses;
  for (std::size_t f = 0; f < kFingers; ++f) {
    const schemas::EmfPose& p = frame.poses[f];
    poses[f].position = p.pose.position;
    poses[f].orientation = {p.pose.orientation.x, p.pose.orientation.y, p.pose.orientation.z, p.pose.orientation.w};
    // A NaN or infinite confidence says nothing about the pose: it counts as 0.
    poses[f].confidence = std::isfinite(p.confidence) ? p.confidence : 0.0f;
  }
  const IkFrameResult r = ik_->solve(std::span<const IkEmfPose, kFingers>(poses));
  for (std::size_t i = 0; i < kMovableJoints; ++i) {
    const double a = r.joint_angles[i];
    // One non-finite angle rejects the whole frame, before anything is copied to the output.
    // Joints earlier in the order may already have logged an overshoot.
    if (!std::isfinite(a)) {
      return kivo::err(
          internal(fmt::format("hand_solver({}): caliber returned non-finite angle for joint '{}' (index {}, value={})",
                               debug_name(side_), joints_[i].name, i, a)));
    }
    check_overshoot(i, a);
  }

  HandSolution out;
  out.header = frame.header;
  std::size_t next = 0;
  for (std::size_t f = 0; f < kFingers; ++f) {
    // The flat list holds five thumb angles, then four per finger, 21 in all; next carries the
    // position across fingers. Slots past count keep the zero set below.
    const std::size_t count = f == 0 ? 5 : 4;
    auto& finger = out.fingers[f];
    finger.angles.fill(0.0);
    for (std::size_t k = 0; k < count; ++k) finger.angles[k] = r.joint_angles[next++];
    // Plain mean of the input confidence and the backend's quality: 0.8 and 0.6 give 0.7.
    out.confidences[f] = (static_cast<double>(poses[f].confidence) + r.quality[f]) / 2.0;
    finger.confidence = out.confidences[f];
  }
  out.joints[0] = NamedPose{kSkeletonJointNames[0], schemas::Pose::identity()};
  for (std::size_t f = 0; f < kFingers; ++f) {
    for (std::size_t l = 0; l < 4; ++l) {
      // Slot 0 is the identity root, followed by four landmarks per finger: finger 2, landmark 3
      // goes to 1 + 8 + 3 = 12.
      const std::size_t i = 1 + 4 * f + l;
      out.joints[i] = NamedPose{kSkeletonJointNames[i], to_pose(r.frames[f][l])};
    }
    out.tips[f] = to_pose(r.frames[f][3]);
  }
  return out;
}

}  // namespace kivo_sdk::algorithms::hand_solver
