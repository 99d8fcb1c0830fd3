/*
 * Connects the finger inverse kinematics core to its two sources of geometry, a URDF description
 * and a parametric hand model. The factories validate the configuration first, then build the
 * kinematics and move it into a core together with the limits. For the parametric model, the
 * Jacobian is read off forward kinematics cached per finger, so angles have to be set before it is
 * asked for.
 */
#include "kivo_caliber/qp_ik.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace kivo_caliber {

// Explicit instantiation compiles the template's members here for both kinds of kinematics.
template class QpIkCore<UrdfFingerKinematics>;
template class QpIkCore<ModelFingerKinematics>;

// An index beyond the cache throws std::out_of_range, and a finger whose angles were never set
// throws std::logic_error naming the caller's operation.
const FingerFk& ModelFingerKinematics::cached(std::size_t f, const char* what) const {
  const auto& slot = cache_.at(f);
  if (!slot) throw std::logic_error(fmt::format("set_angles must be called before {}", what));
  return *slot;
}

// Column k is the coil's motion per unit rate of joint k, linear part in rows 0 to 2 and angular
// part in rows 3 to 5. Columns beyond the finger's joints stay zero.
CoilJacobianMatrix ModelFingerKinematics::coil_jacobian(std::size_t f) const {
  const FingerFk& fk = cached(f, "root_jacobian");
  CoilJacobianMatrix jac = CoilJacobianMatrix::Zero();
  const Eigen::Vector3d& p = fk.coil().p;
  for (std::size_t k = 0; k < fk.joint_axes.size() && k < kMaxChainDof; ++k) {
    const auto col = static_cast<Eigen::Index>(k);
    // A turn about an axis moves the coil by axis × lever arm. For axis (0, 0, 1) and a coil 0.1
    // along x from the joint, the column's linear part is (0, 0.1, 0).
    jac.block<3, 1>(0, col) = fk.joint_axes[k].cross(p - fk.joint_origins[k]);
    jac.block<3, 1>(3, col) = fk.joint_axes[k];
  }
  return jac;
}

kivo::Result<QpIkSolver, std::string> QpIkSolver::from_urdf(const std::string& path, const JointLimits& limits,
                                                            const QpIkConfig& config) {
  // Checked before loading, so a bad configuration is reported without the file being opened.
  if (auto ok = config.validate(); !ok) return kivo::err(std::move(ok).error());
  auto model = UrdfHandModel::load(path);
  if (!model) return kivo::err(std::move(model).error());
  return QpIkSolver(QpIkCore<UrdfFingerKinematics>(UrdfFingerKinematics(std::move(*model)), limits, config));
}

kivo::Result<QpIkSolver, std::string> QpIkSolver::from_urdf_text(std::string_view text, std::string_view source,
                                                                 const JointLimits& limits, const QpIkConfig& config) {
  if (auto ok = config.validate(); !ok) return kivo::err(std::move(ok).error());
  auto model = UrdfHandModel::from_str(text, source);
  if (!model) return kivo::err(std::move(model).error());
  return QpIkSolver(QpIkCore<UrdfFingerKinematics>(UrdfFingerKinematics(std::move(*model)), limits, config));
}

kivo::Result<ModelQpIkSolver, std::string> ModelQpIkSolver::create(const HandModel& start, const JointLimits& limits,
                                                                   const QpIkConfig& config) {
  if (auto ok = config.validate(); !ok) return kivo::err(std::move(ok).error());
  return ModelQpIkSolver(QpIkCore<ModelFingerKinematics>(ModelFingerKinematics(start), limits, config));
}

}  // namespace kivo_caliber
