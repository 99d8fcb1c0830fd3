// The hand poses of the hand-model calibration: the static pose table with
// the geometric constraints a frame of EMF finger poses must meet to count
// for its pose, their evaluation, and the diagnostic metrics that tell a
// user interface how far the hand is from the pose and what to change.
// Pure computation on one frame. Log target
// "kivo_sdk::execute::executors::calibrate::poses".
//
// Fingers are the indices of a frame's poses: 0 thumb, 1 index, 2 middle,
// 3 ring, 4 pinky. Angles are degrees, distances metres, all f32; the
// angles themselves are computed in f64.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/execute/feedback.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::executors::calibrate {

inline constexpr std::string_view kPosesLogTarget = log_target::kCalibratePosesTarget;

using kivo_core::schemas::EmfPoseArray;

// "thumb", "index", "middle", "ring", "pinky"; "unknown" for any other index.
std::string_view finger_name(std::uint32_t finger);

struct AngleRange {
  float min = 0;
  float max = 0;
  bool operator==(const AngleRange&) const = default;
};

struct FingertipDistance {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  float max = 0;
};
struct OrientationRpy {
  std::vector<std::uint32_t> fingers;
  std::optional<AngleRange> roll, pitch, yaw;
};
// Of b's orientation relative to a's.
struct RelativeOrientationRpy {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::optional<AngleRange> roll, pitch, yaw;
};
// The angle between the z axes of a and b.
struct FingerAxisAngle {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  float min = 0;
  float max = 0;
};
struct PositionRange {
  std::uint32_t finger = 0;
  std::uint32_t axis = 0;  // 0 x, 1 y, 2 z
  float min = 0;
  float max = 0;
};

using PoseConstraint =
    std::variant<FingertipDistance, OrientationRpy, RelativeOrientationRpy, FingerAxisAngle, PositionRange>;

struct CalibrationPose {
  std::string name;
  std::string description;
  std::vector<PoseConstraint> constraints;  // in evaluation order
};

// The eight poses, in their fixed order; the ranges as stored (a right hand
// mirrors its roll and yaw ranges when they are used).
std::span<const CalibrationPose> calibration_poses();
// The table's pose of that name, or null.
const CalibrationPose* find_calibration_pose(std::string_view name);

// Roll, pitch and yaw in degrees: Z-Y-X Euler angles, R = Rz(yaw)·Ry(pitch)·Rx(roll).
struct Rpy {
  float roll = 0;
  float pitch = 0;
  float yaw = 0;
};
// Of the quaternion (x, y, z, w) normalised to unit length in f64; a zero
// quaternion gives NaN angles.
Rpy quaternion_rpy(const std::array<double, 4>& xyzw);
// Of b's orientation relative to a's: a⁻¹ ⊗ b of the unit quaternions.
Rpy relative_rpy(const std::array<double, 4>& a, const std::array<double, 4>& b);
// The angle between the z axes the two quaternions rotate (0, 0, 1) to.
float axis_angle_deg(const std::array<double, 4>& a, const std::array<double, 4>& b);

// A roll or yaw range as a right hand uses it: [-max, -min].
AngleRange mirrored(AngleRange r);

// Whether the frame meets every constraint, in list order, the first failure
// ending the check (each failure logged at debug). An empty list is always
// met; a finger the frame lacks fails; a NaN value fails no range.
// `mirror` is set for a right hand.
bool evaluate_pose_constraints(std::span<const PoseConstraint> constraints, const EmfPoseArray& frame, bool mirror);

// The progress record with the constraints' diagnostic fields (f32) and, when
// there is at least one metric, "diag_metrics_json": a compact JSON array of
// metric objects, keys ascending, non-finite numbers null.
execute::feedback::ExecuteFeedback diagnostic_metrics(execute::feedback::ExecuteFeedback record,
                                                      std::span<const PoseConstraint> constraints,
                                                      const EmfPoseArray& frame, bool mirror);

}  // namespace kivo_sdk::executors::calibrate
