// The markdown account of a calibration: the cost weights and which terms
// apply to which pose, every pose's residuals and weighted costs, the live IK
// check of each pose and every model parameter before and after the fit.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_caliber/cost_weights.hpp"
#include "kivo_caliber/fit_metrics.hpp"
#include "kivo_caliber/hand_model.hpp"
#include "kivo_caliber/ik_report.hpp"
#include "kivo_caliber/joint_limits.hpp"
#include "kivo_caliber/solver_pose.hpp"
#include "kivo_core/result.hpp"

namespace kivo_caliber {

struct ReportSigmaRow {
  std::string name;
  std::string unit;
  std::string purpose;
  double sigma = 0;
};

struct CalibrationReport {
  std::string timestamp;  // local time, "%Y-%m-%d %H:%M:%S"
  std::vector<ReportSigmaRow> sigma_rows;
  bool legacy_meta_ratio = false;
  CostBreakdown breakdown;
  kivo::Result<std::vector<IkPoseReport>, std::string> ik = std::vector<IkPoseReport>{};
  std::vector<ParamComparison> parameters;
  std::string hand;  // "left" or "right"
};

// Builds the report of a fit. `chains` are the calibrated hand's finger
// chains (transmitter-base form) the driver evaluated its poses with; the
// poses are evaluated on them again. `wrist_base_urdf` is the text handed
// out (mirrored for a left hand). An IK failure becomes part of the report.
CalibrationReport build_calibration_report(const HandModel& start, const HandModel& fitted,
                                           std::span<const SolverPose> poses,
                                           std::span<const std::vector<double>> angles, const CostWeights& weights,
                                           const JointLimits& limits, std::string_view wrist_base_urdf,
                                           UrdfHandModel& chains);

// The markdown text.
std::string write_calibration_report(const CalibrationReport& report);

// The hand, "_" and the timestamp with blanks as "-" and without ":":
// "right_2026-12-15-231218".
std::string report_file_stem(const CalibrationReport& report);

// The current local time as "%Y-%m-%d %H:%M:%S".
std::string local_timestamp();

}  // namespace kivo_caliber
