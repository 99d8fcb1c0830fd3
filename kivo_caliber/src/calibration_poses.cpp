/*
 * Turns recorded coil frames into the pose list the solver fits. transform_poses first reports the
 * quaternion norms to stderr, then walks the fixed table of six required poses, rejects a pose
 * that is absent, empty, has a wrong finger count or is not finite, and averages its frames into
 * one observation per finger. Each result gets its solver name and a joint angle prior, and a left
 * hand is mirrored at the end. The first failed check returns an error and drops the poses already
 * built.
 */
#include "kivo_caliber/calibration_poses.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_core/number_text.hpp"

namespace kivo_caliber {
namespace {

struct RequiredPose {
  std::string_view executor_name;
  std::string_view solver_name;
};

// The table order is the order of required_poses and of the poses in the result, whatever the
// order of the map. The executor name is the map key; the solver name is what attach_priors and
// the cost code compare against, so a changed spelling selects another branch.
constexpr std::array<RequiredPose, 6> kRequired{{
    {"flat_open", "palmFlat"},
    {"pinch_index", "pinchLoop_index"},
    {"pinch_middle", "pinchLoop_middle"},
    {"pinch_ring", "pinchLoop_ring"},
    {"pinch_pinky", "pinchLoop_pinky"},
    {"four_finger_bend_90", "tableTop"},
}};

constexpr std::size_t kPoseFingers = 5;
constexpr std::array<std::string_view, kPoseFingers> kFingerNames{"thumb", "index", "middle", "ring", "pinky"};

// The first finger of a frame with a NaN or infinite coordinate.
std::optional<std::size_t> non_finite_finger(const kivo_core::schemas::EmfPoseArray& frame) {
  for (std::size_t f = 0; f < frame.poses.size(); ++f) {
    const auto& p = frame.poses[f].pose;
    const auto& q = p.orientation;
    for (const float v : {p.position[0], p.position[1], p.position[2], q.x, q.y, q.z, q.w}) {
      if (!std::isfinite(v)) return f;
    }
  }
  return std::nullopt;
}
constexpr double kUnitTolerance = 1e-4;

// Builds the full joint angle list: the thumb's 5 values, then the same 4 values for each other
// finger, 5 + 4 * 4 = 21 in all. theta_offset and finger_theta cut the list apart by this layout.
std::vector<double> prior(const std::array<double, 5>& thumb, const std::array<double, 4>& finger) {
  std::vector<double> out(thumb.begin(), thumb.end());
  for (int f = 0; f < 4; ++f) out.insert(out.end(), finger.begin(), finger.end());
  return out;
}

// pose.name must already be set, as it picks the prior. palmFlat gets theta_ref, a reference for
// the fit; the other poses get theta_init, with each finger's first angle at 90 degrees for
// tableTop and at 0.26 rad, about 15 degrees, for the pinches.
void attach_priors(SolverPose& pose) {
  static constexpr std::array<double, 5> kThumbInit{0, 0.26, 0, 0.35, 0.17};
  if (pose.name == "palmFlat") {
    pose.theta_ref = std::vector<double>(kNumJointAngles, 0.0);
  } else if (pose.name == "tableTop") {
    pose.theta_init = prior(kThumbInit, {std::numbers::pi / 2, 0, 0, 0});
  } else {
    pose.theta_init = prior(kThumbInit, {0.26, 0, 0.35, 0.17});
  }
}

// Writes the quaternion check's line; nothing when no quaternion was seen.
void check_quaternions(const CalibrationPoseMap& poses) {
  struct Violation {
    // Points into the map's key, which outlives the use made of it here.
    std::string_view pose;
    std::size_t frame = 0;
    std::size_t finger = 0;
    double norm = 0;
  };
  std::size_t total = 0;
  std::size_t violations = 0;
  double max_dev = 0;
  std::optional<Violation> first;
  // Every pose in the map is counted, even one that kRequired does not name, so the total can be
  // larger than the number of quaternions transform_poses averages.
  for (const auto& [name, frames] : poses) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      for (std::size_t f = 0; f < frames[i].poses.size(); ++f) {
        const auto& q = frames[i].poses[f].pose.orientation;
        const double x = q.x, y = q.y, z = q.z, w = q.w;
        const double norm = std::sqrt(x * x + y * y + z * z + w * w);
        const double d = std::abs(norm - 1.0);
        ++total;
        // A quaternion with a NaN component is no unit quaternion: it counts
        // as a violation, and its NaN as the largest deviation.
        if (std::isnan(d) || (!std::isnan(max_dev) && d > max_dev)) max_dev = d;
        if (!(d <= kUnitTolerance)) {
          ++violations;
          if (!first) first = Violation{name, i, f, norm};
        }
      }
    }
  }
  if (total == 0) return;
  std::string line;
  if (violations > 0) {
    line = fmt::format(
        "[WARN] transform_poses: non-unit quaternions detected: {}/{} ({:.2f}%), max |norm - 1| = {}, first at "
        "pose='{}' frame={} finger={} norm={}\n",
        violations, total, 100.0 * static_cast<double>(violations) / static_cast<double>(total),
        kivo_core::sci_number(max_dev, 2), first->pose, first->frame, first->finger,
        kivo_core::fixed_number(first->norm, 6));
  } else {
    line = fmt::format("[INFO] transform_poses: all {} quaternions are unit (max |norm - 1| = {})\n", total,
                       kivo_core::sci_number(max_dev, 2));
  }
  std::fputs(line.c_str(), stderr);
}

}  // namespace

std::vector<std::string> required_poses() {
  std::vector<std::string> names;
  for (const RequiredPose& p : kRequired) names.emplace_back(p.executor_name);
  return names;
}

// Averages rotations as the main eigenvector of the mean of v * v^T. Since v and -v give the same
// product, the two signs of one rotation do not cancel: (1,0,0,0) and (-1,0,0,0) sum to zero, but
// both products hold 1 at the top left and the result is the identity. The list must not be empty,
// as the mean would divide zero by zero; transform_poses rules that out.
Eigen::Matrix3d average_rotation(const std::vector<Eigen::Vector4d>& quaternions_wxyz) {
  Eigen::Vector4d q;
  if (quaternions_wxyz.size() == 1) {
    q = quaternions_wxyz.front();
  } else {
    Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
    for (const Eigen::Vector4d& v : quaternions_wxyz) m += v * v.transpose();
    m /= static_cast<double>(quaternions_wxyz.size());
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> eig(m);
    // Eigenvalues come in increasing order: the last one is the largest, and
    // among equal largest ones the first in the decomposition's order wins.
    Eigen::Index best = 3;
    while (best > 0 && eig.eigenvalues()[best - 1] == eig.eigenvalues()[3]) --best;
    q = eig.eigenvectors().col(best);
  }
  const Eigen::Quaterniond quat(q[0], q[1], q[2], q[3]);
  // Normalising lets the single-quaternion path yield a proper rotation too when the input is
  // slightly off unit length.
  return quat.normalized().toRotationMatrix();
}

// Reflects across the XZ plane. The reflection s stands on both sides of the rotation so that the
// determinant stays +1: turns about Y are kept, turns about X and Z change sign. Applying it twice
// gives the input back.
EmfObservation mirror_observation(const EmfObservation& o) {
  const Eigen::Matrix3d s = Eigen::Vector3d(1, -1, 1).asDiagonal();
  return {Eigen::Vector3d(o.pos.x(), -o.pos.y(), o.pos.z()), s * o.rot * s};
}

// Only the observations change; the names and the joint angle priors pass through as they are.
std::vector<SolverPose> mirror_poses(std::vector<SolverPose> poses) {
  for (SolverPose& pose : poses) {
    for (EmfObservation& o : pose.emf) o = mirror_observation(o);
  }
  return poses;
}

kivo::Result<std::vector<SolverPose>, CaliberError> transform_poses(const CalibrationPoseMap& poses, bool left_hand) {
  // Runs ahead of the checks below, so its line appears even when a pose is then rejected. It only
  // warns and never stops the transform.
  check_quaternions(poses);
  std::vector<SolverPose> out;
  for (const RequiredPose& required : kRequired) {
    const auto it = poses.find(std::string(required.executor_name));
    if (it == poses.end())
      return kivo::err(CaliberError(CaliberError::MissingPose{std::string(required.executor_name)}));
    const auto& frames = it->second;
    if (frames.empty()) {
      return kivo::err(CaliberError(CaliberError::PoseWithoutFrames{std::string(required.executor_name)}));
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Exactly five fingers are needed before the finite check: its result indexes kFingerNames,
      // and the averaging below reads poses[0] to poses[4].
      if (frames[i].poses.size() != kPoseFingers) {
        return kivo::err(CaliberError(
            CaliberError::FingerCount{std::string(required.executor_name), i, kPoseFingers, frames[i].poses.size()}));
      }
      // One bad coordinate would turn the finger's average into NaN and the
      // fit into a solver failure that names nothing.
      if (const auto f = non_finite_finger(frames[i])) {
        return kivo::err(CaliberError(
            CaliberError::NonFiniteFrame{std::string(required.executor_name), i, std::string(kFingerNames[*f])}));
      }
    }
    SolverPose pose;
    pose.name = std::string(required.solver_name);
    for (std::size_t f = 0; f < kPoseFingers; ++f) {
      Eigen::Vector3d sum = Eigen::Vector3d::Zero();
      std::vector<Eigen::Vector4d> quaternions;
      quaternions.reserve(frames.size());
      for (const auto& frame : frames) {
        const auto& p = frame.poses[f].pose;
        // Metres become millimetres, so 0.05 turns into 50.
        sum += Eigen::Vector3d(p.position[0], p.position[1], p.position[2]) * 1000.0;
        // w goes first, because average_rotation reads the vector as w, x, y, z.
        quaternions.emplace_back(p.orientation.w, p.orientation.x, p.orientation.y, p.orientation.z);
      }
      pose.emf.push_back({sum / static_cast<double>(frames.size()), average_rotation(quaternions)});
    }
    attach_priors(pose);
    out.push_back(std::move(pose));
  }
  if (left_hand) out = mirror_poses(std::move(out));
  return out;
}

}  // namespace kivo_caliber
