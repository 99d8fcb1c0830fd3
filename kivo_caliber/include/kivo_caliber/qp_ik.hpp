// The two per-finger IK solvers: QpIkSolver over a URDF hand model (metres;
// the live glove path) and ModelQpIkSolver over the parametric HandModel
// (millimetres; seeds the calibration's joint angles). One solver is used by
// one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <Eigen/Core>

#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/hand_model.hpp"
#include "kivo_caliber/qp_ik_core.hpp"
#include "kivo_caliber/urdf_hand_model.hpp"

namespace kivo_caliber {

// The finger chains of a URDF hand model, metres.
class UrdfFingerKinematics {
 public:
  explicit UrdfFingerKinematics(UrdfHandModel model) : model_(std::move(model)) {}
  std::size_t dof(std::size_t f) const { return model_.finger_dof(f); }
  void set_angles(std::size_t f, std::span<const double> q) { model_.set_finger_angles(f, q); }
  const Eigen::Matrix3d& coil_rotation(std::size_t f) const { return model_.coil_pose(f).r; }
  const Eigen::Vector3d& coil_position(std::size_t f) const { return model_.coil_pose(f).p; }
  CoilJacobianMatrix coil_jacobian(std::size_t f) const { return model_.coil_jacobian(f); }
  double length_to_m() const { return 1.0; }
  const UrdfHandModel& model() const { return model_; }

 private:
  UrdfHandModel model_;
};

// The finger chains of a HandModel through finger_fk, millimetres. Reading a
// finger before its angles were set is a caller's fault (std::logic_error).
class ModelFingerKinematics {
 public:
  explicit ModelFingerKinematics(HandModel model) : model_(std::move(model)) {}
  std::size_t dof(std::size_t f) const { return kivo_caliber::finger_dof(f); }
  void set_angles(std::size_t f, std::span<const double> q) { cache_.at(f) = finger_fk(model_, f, q); }
  const Eigen::Matrix3d& coil_rotation(std::size_t f) const { return cached(f, "end_pose").coil().r; }
  const Eigen::Vector3d& coil_position(std::size_t f) const { return cached(f, "end_pose").coil().p; }
  CoilJacobianMatrix coil_jacobian(std::size_t f) const;
  double length_to_m() const { return 0.001; }

 private:
  const FingerFk& cached(std::size_t f, const char* what) const;

  HandModel model_;
  std::array<std::optional<FingerFk>, 5> cache_;
};

// Compiled once, in the library (callers built without optimisation would
// otherwise provide the copy the linker keeps).
extern template class QpIkCore<UrdfFingerKinematics>;
extern template class QpIkCore<ModelFingerKinematics>;

class QpIkSolver {
 public:
  // Checks the configuration, then loads the URDF file (transmitter-base
  // form); the first failure's message.
  static kivo::Result<QpIkSolver, std::string> from_urdf(const std::string& path, const JointLimits& limits,
                                                         const QpIkConfig& config);
  // The same from text in memory; `source` names it in a parse failure.
  static kivo::Result<QpIkSolver, std::string> from_urdf_text(std::string_view text, std::string_view source,
                                                              const JointLimits& limits, const QpIkConfig& config);

  // Observed positions (m) times this give the model's unit.
  static constexpr double observation_scale() { return 1.0; }

  // One run with the configured speed limit.
  FingerSolveResult solve_finger(std::size_t f, const Eigen::Vector3d& p, const Eigen::Matrix3d& r, std::size_t cap) {
    return core_.run(f, p, r, cap, core_.config().v_max);
  }
  // A run with up to two faster retries while the position error exceeds
  // `tolerance` (m); each run stops once it has settled unless told otherwise.
  FingerSolveResult solve(std::size_t f, const Eigen::Vector3d& p, const Eigen::Matrix3d& r, std::size_t cap,
                          double tolerance, IkStopRule rule = IkStopRule::Settled) {
    return core_.solve(f, p, r, cap, tolerance, rule);
  }
  void reset_finger(std::size_t f) { core_.reset_finger(f); }
  const UrdfHandModel& model() const { return core_.kinematics().model(); }
  const QpIkCore<UrdfFingerKinematics>& core() const { return core_; }

 private:
  explicit QpIkSolver(QpIkCore<UrdfFingerKinematics> core) : core_(std::move(core)) {}
  QpIkCore<UrdfFingerKinematics> core_;
};

class ModelQpIkSolver {
 public:
  // Fails only on the configuration's checks.
  static kivo::Result<ModelQpIkSolver, std::string> create(const HandModel& start, const JointLimits& limits,
                                                           const QpIkConfig& config);

  static constexpr double observation_scale() { return 1000.0; }

  // One run toward the target (millimetres) with the configured speed limit.
  FingerSolveResult solve_finger(std::size_t f, const Eigen::Vector3d& p_mm, const Eigen::Matrix3d& r,
                                 std::size_t cap) {
    return core_.run(f, p_mm, r, cap, core_.config().v_max);
  }
  void reset_finger(std::size_t f) { core_.reset_finger(f); }

 private:
  explicit ModelQpIkSolver(QpIkCore<ModelFingerKinematics> core) : core_(std::move(core)) {}
  QpIkCore<ModelFingerKinematics> core_;
};

}  // namespace kivo_caliber
