/*
 * Turns the recordings of a set of poses into a fitted hand model, its URDF in two forms and a
 * quality grade. calibrate_hand_model seeds one vector of model parameters and joint angles from a
 * built-in skeleton and IK, fits it within bounds, then writes the model as URDF and evaluates the
 * poses through that file. The work is done on right-hand geometry; for a left hand the texts and
 * placements are mirrored afterwards, so the evaluation has to come before the mirroring. The
 * helpers cover grading and the optional report.
 */
#include "kivo_caliber/calibration_driver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "kivo_caliber/atomic_file.hpp"
#include "kivo_caliber/calibration_report.hpp"
#include "kivo_caliber/cost_weights.hpp"
#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/joint_limits.hpp"
#include "kivo_caliber/parameter_fit.hpp"
#include "kivo_caliber/qp_ik.hpp"
#include "kivo_caliber/skeleton.hpp"
#include "kivo_caliber/temp_file.hpp"
#include "kivo_caliber/urdf_hand_model.hpp"
#include "kivo_caliber/urdf_mirror.hpp"
#include "kivo_caliber/urdf_reroot.hpp"
#include "kivo_caliber/urdf_writer.hpp"
#include "kivo_core/text/utf8.hpp"

namespace kivo_caliber {
namespace {

constexpr std::size_t kSeedIterations = 40;
// Knuckle x and z, the first two slots of each finger's 11-slot block, which the fit receives as
// fixed.
constexpr std::size_t kFixedIndices[] = {6, 7, 17, 18, 28, 29, 39, 40, 50, 51};

// The seeding solver's settings: the IK defaults with one whole step per
// iteration.
QpIkConfig seeding_config() {
  QpIkConfig c;
  c.dt = 1.0;
  return c;
}

CaliberError config_error(std::string_view stage, std::string cause) {
  return CaliberError(CaliberError::Config{std::string(stage), std::move(cause)});
}

// Goes through fputs rather than as a format, so a % in a path is printed as it is.
void print_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// $CALIBER_REPORT_DIR when it is set to valid, non-empty text.
std::optional<std::filesystem::path> report_directory() {
  const char* dir = std::getenv("CALIBER_REPORT_DIR");
  if (dir == nullptr || *dir == '\0' || !kivo_core::text::valid_utf8(std::string_view(dir))) return std::nullopt;
  // Copied into a path at once, since the text behind getenv can change with the environment.
  return std::filesystem::path(dir);
}

void write_report(const std::filesystem::path& dir, const CalibrationReport& report) {
  const std::string text = write_calibration_report(report);
  std::error_code ec;
  // The error_code form reports a failure instead of throwing, which keeps a failed report from
  // ending the calibration; an existing directory is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    print_line(fmt::format("[caliber] basic report write failed: {}\n", ec.message()));
    return;
  }
  const std::filesystem::path file = dir / fmt::format("{}.md", report_file_stem(report));
  if (auto written = write_file_atomically(file, text); !written) {
    print_line(fmt::format("[caliber] basic report write failed: {}\n", written.error()));
    return;
  }
  print_line(fmt::format("[caliber] basic report written: {}\n", file.string()));
}

bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

double quality_score(double position_rms_mm, double rotation_rms_deg, std::size_t hyperext_joints) {
  const double a = std::clamp(1.0 - position_rms_mm / 5.0, 0.0, 1.0);
  const double b = std::clamp(1.0 - rotation_rms_deg / 30.0, 0.0, 1.0);
  const double c = std::clamp(1.0 - static_cast<double>(hyperext_joints) / 15.0, 0.0, 1.0);
  // Each part runs from 1 at no error to 0 at its limit. Errors of 1 mm, 6 degrees and 3 joints
  // give 0.8 in every part, so 0.8 in all, a B.
  return 0.7 * a + 0.15 * b + 0.15 * c;
}

std::string quality_grade(double score) {
  // Tested from the top down; a NaN score fails every test and ends as D.
  if (score >= 0.85) return "A";
  if (score >= 0.7) return "B";
  if (score >= 0.5) return "C";
  return "D";
}

CalibrationQuality calibration_quality(std::span<const PoseEvaluation> evaluations) {
  CalibrationQuality q;
  double pos = 0, rot = 0;
  for (const PoseEvaluation& e : evaluations) {
    pos += e.pos_rms_mm;
    rot += e.rot_rms_deg;
    q.hyperext_joints += e.hyperext_count;
    q.poses.push_back({e.name, e.pos_rms_mm, e.rot_rms_deg, e.hyperext_count});
  }
  // Plain means of the per-pose figures: 1 and 3 mm give 2. At least one evaluation is needed, as
  // 0 / 0 would make both NaN. The joint count is a total over the poses, not a mean.
  const double n = static_cast<double>(evaluations.size());
  q.position_rms_mm = pos / n;
  q.rotation_rms_deg = rot / n;
  q.quality_score = quality_score(q.position_rms_mm, q.rotation_rms_deg, q.hyperext_joints);
  q.quality_grade = quality_grade(q.quality_score);
  return q;
}

kivo::Result<CalibrationResult, CaliberError> calibrate_hand_model(CalibrationPoseMap poses, bool left_hand,
                                                                   bool use_skeleton_b) {
  // 1. The six solver poses.
  auto transformed = transform_poses(poses, left_hand);
  if (!transformed) return kivo::err(std::move(transformed).error());
  const std::vector<SolverPose> solver_poses = std::move(*transformed);

  // 2, 3. Start model and joint limits.
  auto start = parse_skeleton_json(builtin_skeleton_json(use_skeleton_b));
  if (!start) return kivo::err(config_error("skeleton_init", start.error().text()));
  const JointLimits& limits = builtin_joint_limits();
  const CostWeights weights;

  // 4-6. The full vector, each pose's angles seeded by IK from the rest angles.
  const std::size_t pose_count = solver_poses.size();
  std::vector<double> x0(NUM_PARAMS + kNumJointAngles * pose_count, 0.0);
  {
    auto seeding = ModelQpIkSolver::create(*start, limits, seeding_config());
    if (!seeding) return kivo::err(config_error("QP solver init", seeding.error()));
    const std::vector<double> params = start->to_vec();
    std::copy(params.begin(), params.end(), x0.begin());
    for (std::size_t k = 0; k < pose_count; ++k) {
      // Only the presence of theta_init matters here; a pose without it keeps zero angles, which
      // the clamp below brings within the limits.
      if (!solver_poses[k].theta_init) continue;
      for (std::size_t f = 0; f < kFingerCount; ++f) {
        const EmfObservation& o = solver_poses[k].emf.at(f);
        const FingerSolveResult r = seeding->solve_finger(f, o.pos, o.rot, kSeedIterations);
        const auto angles = r.finger_angles();
        std::copy(angles.begin(), angles.end(),
                  x0.begin() + static_cast<std::ptrdiff_t>(NUM_PARAMS + kNumJointAngles * k + theta_offset(f)));
        // Without the reset the next pose would start from this pose's result instead of the rest
        // angles.
        seeding->reset_finger(f);
      }
    }
  }

  // 7. The search box: the model's default box, then each angle's limits.
  auto model_bounds = start->default_bounds();
  if (!model_bounds) return kivo::err(config_error("calibration bounds", model_bounds.error()));
  std::vector<double> lower(x0.size(), 0.0), upper(x0.size(), 0.0);
  std::copy(model_bounds->lower.begin(), model_bounds->lower.end(), lower.begin());
  std::copy(model_bounds->upper.begin(), model_bounds->upper.end(), upper.begin());
  for (std::size_t k = 0; k < pose_count; ++k) {
    for (std::size_t i = 0; i < kNumJointAngles; ++i) {
      // Every pose gets the same limits; lower and upper follow the layout of x0 slot by slot.
      lower[NUM_PARAMS + kNumJointAngles * k + i] = limits.ranges[i].lower;
      upper[NUM_PARAMS + kNumJointAngles * k + i] = limits.ranges[i].upper;
    }
  }
  // Zero or solved angles may lie outside the box, and the fit is started from within it.
  for (std::size_t i = 0; i < x0.size(); ++i) x0[i] = std::clamp(x0[i], lower[i], upper[i]);

  // 8. The fit. A fit that ends on a non-finite cost or model is refused: its
  // URDF would hold NaN as the user's hand.
  const CostContext ctx{*start, solver_poses, weights, limits};
  auto fit = optimize_hand_model(ctx, x0, lower, upper, kFixedIndices);
  if (!fit) return kivo::err(config_error("calibration optimizer", fit.error().message));
  const std::span<const double> fitted_values = std::span<const double>(fit->x).first(NUM_PARAMS);
  if (!std::isfinite(fit->cost) || !all_finite(fitted_values)) {
    return kivo::err(config_error("calibration optimizer", "the fit ended on a non-finite cost or model"));
  }
  const HandModel fitted = HandModel::from_vec(*start, fitted_values);

  // 9. Transmitter-base URDF, right-hand geometry.
  auto tx_base = generate_calibrated_urdf(fitted);
  if (!tx_base) return kivo::err(CaliberError(CaliberError::UrdfGeneration{tx_base.error()}));

  // 10. Each pose's fitted angles.
  std::vector<std::vector<double>> angles;
  for (std::size_t k = 0; k < pose_count; ++k) {
    const auto a = std::span<const double>(fit->x).subspan(NUM_PARAMS + kNumJointAngles * k, kNumJointAngles);
    angles.emplace_back(a.begin(), a.end());
  }

  // 11. The URDF file the evaluation loads; removed on every way out.
  auto urdf_file = TempFile::create(".urdf");
  if (!urdf_file) return kivo::err(CaliberError(CaliberError::Io{"tempfile create", urdf_file.error()}));
  if (auto w = urdf_file->write(*tx_base); !w) {
    return kivo::err(CaliberError(CaliberError::Io{"tempfile write", w.error()}));
  }

  // 12, 13. Evaluation and quality.
  auto chains = UrdfHandModel::load(urdf_file->path().string());
  // The text was generated just above, so a load failure is a fault in the program, not in the
  // caller's data, and is thrown rather than returned.
  if (!chains) throw std::logic_error("URDF load failed in evaluate_poses");
  const std::vector<PoseEvaluation> evaluations =
      evaluate_poses(fitted, solver_poses, angles, weights, limits, *chains);
  CalibrationQuality quality = calibration_quality(evaluations);

  // 14, 15. Wrist-base form; a left hand's texts mirrored.
  auto wrist_base = reroot_to_wrist_base(*tx_base);
  if (!wrist_base) return kivo::err(CaliberError(CaliberError::UrdfReroot{std::move(wrist_base).error()}));
  std::string tx_text = std::move(*tx_base);
  std::string wrist_text = std::move(*wrist_base);
  if (left_hand) {
    auto tx_left = mirror_urdf_y(tx_text);
    if (!tx_left) return kivo::err(CaliberError(CaliberError::UrdfMirror{tx_left.error()}));
    auto wrist_left = mirror_urdf_y(wrist_text);
    if (!wrist_left) return kivo::err(CaliberError(CaliberError::UrdfMirror{wrist_left.error()}));
    tx_text = std::move(*tx_left);
    wrist_text = std::move(*wrist_left);
  }

  // 16. The report, when asked for; it never fails the call.
  if (const auto dir = report_directory()) {
    // For a left hand wrist_text is already mirrored here, while the models and chains are still
    // right-handed.
    const CalibrationReport report =
        build_calibration_report(*start, fitted, solver_poses, angles, weights, limits, wrist_text, *chains);
    write_report(*dir, report);
  }

  // 17. Placements in the hand's own frame.
  CalibrationResult result;
  const EmfBasePose base = emf_base_in_hand(fitted);
  result.emf_base_pos = base.pos;
  result.emf_base_rpy = base.rpy;
  for (std::size_t f = 0; f < kFingerCount; ++f) result.rx_coil_offsets[f] = fitted.finger(f).emf_rx_pos;
  if (left_hand) {
    // A mirror in y flips the y of positions; of the angles it flips those about x and z and keeps
    // the one about y, so (0.1, 0.2, 0.3) becomes (-0.1, 0.2, -0.3).
    result.emf_base_pos.y() = -result.emf_base_pos.y();
    result.emf_base_rpy.x() = -result.emf_base_rpy.x();
    result.emf_base_rpy.z() = -result.emf_base_rpy.z();
    for (Eigen::Vector3d& o : result.rx_coil_offsets) o.y() = -o.y();
  }

  // 18, 19.
  const std::size_t contact_end = std::min({fit->x.size(), lower.size(), upper.size(), NUM_PARAMS});
  result.bound_contacts = bound_contacts(std::span<const double>(fit->x).first(contact_end),
                                         std::span<const double>(lower).first(contact_end),
                                         std::span<const double>(upper).first(contact_end));
  result.urdf_wrist_base = std::move(wrist_text);
  result.urdf_tx_base = std::move(tx_text);
  result.quality = std::move(quality);
  return result;
}

}  // namespace kivo_caliber
