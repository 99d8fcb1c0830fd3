// Per-frame hand IK from a calibrated hand URDF: five EMF receiver-coil poses
// in, the 21 joint angles, per-finger quality and landmark poses out. Each
// finger has its own QP solver, so the five can run side by side on the
// shared IK worker pool.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivo_caliber/ik_pool.hpp"
#include "kivo_caliber/joint_limits.hpp"
#include "kivo_caliber/qp_ik.hpp"
#include "kivo_core/error_def/error_value.hpp"
#include "kivo_core/result.hpp"

namespace kivo_caliber {

#define KIVO_ERROR_DEF "kivo_caliber/error/solver_error.def"
#define KIVO_ERROR_NS solver_error
#include "kivo_core/error_def/variants.inc"

// The IK solver's error; its display text is what callers show, the cause
// (where there is one) travels along unprinted.
class SolverError : public kivo_core::error_def::ErrorValue<solver_error::Variant> {
 public:
#define KIVO_ERROR_CLASS SolverError
#include "kivo_core/error_def/class_members.inc"
  // The wrapped cause's text, empty when there is none.
  std::string cause() const;
};

// One finger's receiver-coil pose in the transmitter frame.
struct FingerObservation {
  std::array<float, 4> rotation{0, 0, 0, 1};  // quaternion x, y, z, w (normalised before use)
  std::array<float, 3> position{};            // m
  float unused = 0;                           // never read
};

inline constexpr std::size_t kIkFingers = 5;
inline constexpr std::array<std::size_t, kIkFingers> kIkAngleOffsets{0, 5, 9, 13, 17};

struct IkFingerSummary {
  std::array<double, 21> joint_angles{};  // rad; finger blocks at 0, 5, 9, 13, 17
  std::array<double, kIkFingers> confidence{};
  std::array<double, kIkFingers> position_error{};  // m
  std::array<double, kIkFingers> orientation_error_deg{};
};

// Quaternion x, y, z, w, then position x, y, z (m).
using LandmarkPose = std::array<float, 7>;

struct IkFrameSolution : IkFingerSummary {
  // Per finger its four landmark joints, wrist frame.
  std::array<std::array<LandmarkPose, 4>, kIkFingers> landmarks{};
};

// A finger's quality from its position error (m): 1 at 0, 0 from 2 cm on.
inline double ik_confidence(double position_error) { return std::max(0.0, 1.0 - std::min(position_error / 0.02, 1.0)); }

// The built-in joint limits; for a left hand the ranges of the joints about X
// and Z are mirrored ((lower, upper) to (-upper, -lower)).
JointLimits ik_joint_limits(bool left_hand);
// Limits of a right hand turned into those of a left hand: each range of a
// joint about X or Z becomes (-upper, -lower).
JointLimits mirror_joint_limits(JointLimits limits);

// The process-wide IK worker pool (five threads "caliber-ik-0" .. "caliber-ik-4"),
// built on the first call.
kivo::Result<IkWorkerPool*, SolverError> ik_parallel_pool();

class IkApiSolver {
 public:
  // `urdf` is a wrist-base hand URDF (a calibration result's text); no
  // configuration means the defaults.
  static kivo::Result<IkApiSolver, SolverError> from_urdf_str(std::string_view urdf,
                                                              const std::optional<QpIkConfig>& config = std::nullopt);

  // Enabling makes sure the shared pool exists (its build failure is returned
  // and leaves the mode as it was); disabling never fails.
  kivo::Result<kivo::Unit, SolverError> set_parallel(bool enabled);
  bool parallel() const { return parallel_; }

  // One frame, thumb to pinky; moves every finger's warm start on.
  IkFrameSolution solve(std::span<const FingerObservation, kIkFingers> observations);
  // The same without the landmark poses.
  IkFingerSummary solve_fingers(std::span<const FingerObservation, kIkFingers> observations);
  // Every finger back to its rest angles.
  void reset();
  // How each finger's runs stop (IkStopRule::Settled unless set); the full
  // budget is kept for comparisons.
  void set_stop_rule(IkStopRule rule) { stop_rule_ = rule; }
  IkStopRule stop_rule() const { return stop_rule_; }

  bool left_hand() const { return left_; }
  const UrdfHandModel& model(std::size_t finger) const { return fingers_.at(finger).model(); }

 private:
  explicit IkApiSolver(std::vector<QpIkSolver> fingers, bool left) : fingers_(std::move(fingers)), left_(left) {}

  std::vector<QpIkSolver> fingers_;  // finger f only ever solves finger f
  IkWorkerPool* pool_ = nullptr;
  bool parallel_ = false;
  bool left_ = false;
  IkStopRule stop_rule_ = IkStopRule::Settled;
};

}  // namespace kivo_caliber

template <>
struct fmt::formatter<kivo_caliber::SolverError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_caliber::SolverError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
