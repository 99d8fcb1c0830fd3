/*
 * Solves a set of calibration poses with the URDF-based solver and turns the results into report
 * rows. Poses are first solved one by one, then evaluated together against the fitted model and
 * the re-rooted chains, and finally merged by pose and finger index. For a left-hand URDF, the
 * observations, poses and evaluation limits are mirrored along the way. Load and re-root failures
 * come back as error strings, while a pose with the wrong number of fingers throws.
 */
#include "kivo_caliber/ik_report.hpp"

#include <array>
#include <stdexcept>

#include <fmt/format.h>
#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "kivo_caliber/calibration_poses.hpp"
#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/fit_metrics.hpp"
#include "kivo_caliber/urdf_hand_model.hpp"
#include "kivo_caliber/urdf_mirror.hpp"
#include "kivo_caliber/urdf_reroot.hpp"

namespace kivo_caliber {
namespace {

// Maps a name outside the five known ones to "?", so the report shows a fixed set of finger names.
std::string known_finger(const std::string& name) {
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    if (name == finger_name(f)) return name;
  }
  return "?";
}

// The rotation nearest to `m` (Frobenius norm), with a positive determinant.
Eigen::Matrix3d nearest_rotation(const Eigen::Matrix3d& m) {
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
  // A negative determinant means that U times V transposed is a reflection. Flipping the last
  // axis, which has the smallest singular value, gives a rotation at the least added distance.
  if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0) d(2, 2) = -1;
  return svd.matrixU() * d * svd.matrixV().transpose();
}

}  // namespace

FingerObservation finger_observation(const EmfObservation& o) {
  // A measured matrix may not be exactly orthonormal, and Eigen's conversion to a quaternion
  // assumes that it is.
  const Eigen::Quaterniond q(nearest_rotation(o.rot));
  const Eigen::Quaterniond u = q.normalized();
  FingerObservation out;
  out.rotation = {static_cast<float>(u.x()), static_cast<float>(u.y()), static_cast<float>(u.z()),
                  static_cast<float>(u.w())};
  // Millimetres to metres: 85 becomes 0.085.
  const Eigen::Vector3d p = o.pos * 0.001;
  out.position = {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())};
  return out;
}

void summarise_ik_pose(IkPoseReport& report) {
  double conf = 0, pos = 0, rot = 0;
  std::size_t lowest = 0;
  for (std::size_t f = 0; f < report.fingers.size(); ++f) {
    conf += report.fingers[f].confidence;
    pos += report.fingers[f].pos_err_mm;
    rot += report.fingers[f].rot_err_deg;
    // The strict comparison keeps the earliest finger on a tie: confidences 0.9, 0.8, 0.8, 1.0,
    // 1.0 average 0.9 and name the index finger as lowest.
    if (report.fingers[f].confidence < report.fingers[lowest].confidence) lowest = f;
  }
  report.avg_conf = conf / 5;
  report.avg_pos_mm = pos / 5;
  report.avg_rot_deg = rot / 5;
  report.min_finger = std::string(finger_name(lowest));
  report.min_conf = report.fingers.empty() ? 0.0 : report.fingers[lowest].confidence;
}

kivo::Result<std::vector<IkPoseReport>, std::string> evaluate_ik_for_report(std::string_view wrist_base_urdf,
                                                                            const HandModel& fitted,
                                                                            std::span<const SolverPose> poses,
                                                                            const CostWeights& weights,
                                                                            const JointLimits& limits) {
  // No joint limits are passed in: the solver takes its own from the detected hand side, and the
  // `limits` argument serves only the evaluation below.
  auto solver = IkApiSolver::from_urdf_str(wrist_base_urdf);
  if (!solver) return kivo::err(fmt::format("IkApiSolver::from_urdf_str 失败: {}", solver.error().to_string()));
  const bool left = is_left_hand_urdf(wrist_base_urdf);

  std::vector<IkFingerSummary> solved;
  solved.reserve(poses.size());
  for (const SolverPose& pose : poses) {
    // Clears what the previous pose left in the solver, so that each pose is solved from the same
    // starting state.
    solver->reset();
    if (pose.emf.size() != kIkFingers) throw std::logic_error("expected 5 finger observations");
    std::array<FingerObservation, kIkFingers> observations;
    for (std::size_t f = 0; f < kIkFingers; ++f) {
      // Mirroring comes before the conversion, because it works on the EMF observation rather than
      // on the float form the solver takes.
      observations[f] = finger_observation(left ? mirror_observation(pose.emf[f]) : pose.emf[f]);
    }
    solved.push_back(solver->solve_fingers(observations));
  }

  // The pose evaluation reads the chains in transmitter-base form, parsed
  // here from memory.
  auto tx_base = reroot_to_tx_base(wrist_base_urdf);
  if (!tx_base) return kivo::err(fmt::format("reroot_to_tx_base 失败: {}", tx_base.error().to_string()));
  auto chains = UrdfHandModel::from_str(*tx_base, "(re-rooted calibrated URDF)");
  if (!chains) return kivo::err(fmt::format("URDF load 失败: {}", chains.error()));

  // Holds the mirrored copies that eval_poses points into, so it must outlive the evaluation; a
  // right hand uses the caller's poses without copying them.
  const std::vector<SolverPose> evaluated =
      left ? mirror_poses(std::vector<SolverPose>(poses.begin(), poses.end())) : std::vector<SolverPose>();
  const std::span<const SolverPose> eval_poses = left ? std::span<const SolverPose>(evaluated) : poses;
  // The caller passes limits in right-hand form; they are flipped here for a left hand, so limits
  // already mirrored would be turned back.
  const JointLimits eval_limits = left ? mirror_joint_limits(limits) : limits;
  // One angle vector per pose, in input order, so that index k means the same pose in the angles,
  // solutions and evaluations.
  std::vector<std::vector<double>> angles;
  for (const IkFingerSummary& s : solved) angles.emplace_back(s.joint_angles.begin(), s.joint_angles.end());
  const std::vector<PoseEvaluation> evaluations =
      evaluate_poses(fitted, eval_poses, angles, weights, eval_limits, *chains);

  std::vector<IkPoseReport> rows;
  for (std::size_t k = 0; k < poses.size(); ++k) {
    IkPoseReport report;
    report.name = poses[k].name;
    for (std::size_t f = 0; f < evaluations[k].fingers.size(); ++f) {
      const FingerEvaluation& fe = evaluations[k].fingers[f];
      const auto theta = finger_theta(f, angles[k]);
      // Errors come from the evaluation, but confidence comes from the solver. The last field is
      // true when the evaluation lists at least one hyperextended entry.
      report.fingers.push_back({std::vector<double>(theta.begin(), theta.end()), known_finger(fe.finger),
                                solved[k].confidence.at(f), fe.pos_err_mm, fe.rot_err_deg, !fe.hyperextended.empty()});
    }
    // Must follow the finger loop, since the averages and the lowest finger are computed from the
    // rows added there.
    summarise_ik_pose(report);
    rows.push_back(std::move(report));
  }
  return rows;
}

}  // namespace kivo_caliber
