/*
 * Walks each finger's joint chain and gives its frames and their derivatives. finger_fk starts at
 * the emf_tx pose, applies the metacarpal offset, the joints and the bones, and ends at the coil;
 * Chain carries the running transform and records frames, joint axes and joint origins on the way.
 * finger_fk_with_jacobian builds its columns from those records, so a change to the order of steps
 * in one must be carried to the other. finger_frames_in_hand and emf_base_in_hand undo the emf_tx
 * pose.
 */
#include "kivo_caliber/finger_kinematics.hpp"

#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

#include "kivo_caliber/rotation.hpp"

namespace kivo_caliber {
namespace {

[[noreturn]] void unreachable() { throw std::logic_error("internal error: entered unreachable code"); }

// RotX, RotY or RotZ (axis 0, 1, 2) by `angle`.
Eigen::Matrix3d elementary_rotation(int axis, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  Eigen::Matrix3d m = Eigen::Matrix3d::Identity();
  // Cyclic indices put the minus sign in the right place for each axis: for Y, i = 2 and j = 0, so
  // -s lands in row 2, column 0.
  const int i = (axis + 1) % 3, j = (axis + 2) % 3;
  m(i, i) = c;
  m(i, j) = -s;
  m(j, i) = s;
  m(j, j) = c;
  return m;
}

// The running transform of a chain, right-multiplied step by step.
struct Chain {
  Eigen::Matrix3d r;
  Eigen::Vector3d p;
  FingerFk fk;

  Frame frame() const { return {p, r}; }
  void record(std::size_t i) { fk.frames[i] = frame(); }
  // Records the joint about the local axis `axis` and turns by `angle`.
  void joint(int axis, double angle) {
    // The column is the joint axis in the outer frame, stored with a point it passes through. The
    // list order equals the order of the joint angles, which the Jacobian relies on.
    fk.joint_axes.push_back(r.col(axis));
    fk.joint_origins.push_back(p);
    r = r * elementary_rotation(axis, angle);
  }
  // Moves along the local -Z by `length`.
  void bone(double length) { p += r * Eigen::Vector3d(0, 0, -length); }
  void pose(const Eigen::Vector3d& rpy, const Eigen::Vector3d& pos) {
    // The offset is given in the frame before the turn, so the position must be updated first.
    p += r * pos;
    r = r * rpy_matrix(rpy);
  }
};

constexpr int kX = 0, kY = 1, kZ = 2;

// The rotation's axes as angular velocities per unit of roll, pitch and yaw
// (in the frame the rotation is expressed in).
std::array<Eigen::Vector3d, 3> rpy_rate_axes(const Eigen::Vector3d& rpy) {
  const double sp = std::sin(rpy.y()), cp = std::cos(rpy.y());
  const double sy = std::sin(rpy.z()), cy = std::cos(rpy.z());
  // Holds for a rotation built as RotZ(yaw) * RotY(pitch) * RotX(roll). At a pitch of 90 degrees
  // the roll axis becomes (0, 0, -1), opposite to the yaw axis, and the two can no longer be told
  // apart.
  return {Eigen::Vector3d(cy * cp, sy * cp, -sp), Eigen::Vector3d(-sy, cy, 0), Eigen::Vector3d(0, 0, 1)};
}

}  // namespace

std::size_t theta_offset(std::size_t finger) {
  // Running sums of finger_dof: the last finger covers 17 to 20, so a full list has 21 values.
  static constexpr std::size_t kOffsets[kFingerCount] = {0, 5, 9, 13, 17};
  if (finger >= kFingerCount) unreachable();
  return kOffsets[finger];
}

std::size_t finger_dof(std::size_t finger) {
  if (finger >= kFingerCount) unreachable();
  return finger == 0 ? 5 : 4;
}

// Returns a view, so the data behind theta must stay alive. Only the part up to this finger's end
// is checked: finger 1 needs 9 values, finger 4 needs 21.
std::span<const double> finger_theta(std::size_t finger, std::span<const double> theta) {
  const std::size_t start = theta_offset(finger);
  const std::size_t n = finger_dof(finger);
  if (theta.size() < start + n) {
    throw std::logic_error("joint angle slice too short: " + std::to_string(theta.size()) + " values, finger needs " +
                           std::to_string(start + n));
  }
  return theta.subspan(start, n);
}

FingerFk finger_fk(const HandModel& model, std::size_t finger, std::span<const double> a) {
  const FingerParams& f = model.finger(finger);
  Chain c{rpy_matrix(model.emf_tx_rpy), model.emf_tx_pos, {}};
  c.p += c.r * f.meta_pos;
  c.record(0);
  if (finger == 0) {
    if (a.size() < 5) throw std::logic_error("thumb FK requires 5 DOF");
    c.fk.joint_axes.reserve(5);
    c.fk.joint_origins.reserve(5);
    c.joint(kZ, a[0]);  // cmc_rot
    c.joint(kX, a[1]);  // cmc_flex
    // Frame 1 of the thumb is taken before the abduction turn, so it lacks the full rotation that
    // carries the proximal bone; frame 2 has it.
    c.record(1);
    c.joint(kY, a[2]);  // cmc_abd
    c.bone(f.bones.proximal);
    c.record(2);
    c.joint(kX, a[3]);  // mcp
    c.bone(f.bones.middle);
    c.record(3);
    c.joint(kX, a[4]);  // ip
  } else {
    if (a.size() < 4) throw std::logic_error("four-finger FK requires 4 DOF");
    c.fk.joint_axes.reserve(4);
    c.fk.joint_origins.reserve(4);
    c.joint(kX, a[0]);  // mcp_flex
    c.joint(kY, a[1]);  // mcp_abd
    c.record(1);
    c.bone(f.bones.proximal);
    c.record(2);
    c.joint(kX, a[2]);  // pip
    c.bone(f.bones.middle);
    c.record(3);
    c.joint(kX, a[3]);  // dip
  }
  c.bone(f.bones.distal);
  c.record(4);
  c.pose(f.emf_rx_rpy, f.emf_rx_pos);
  c.record(5);
  // fk is a member of c, so a plain return would copy it.
  return std::move(c.fk);
}

std::array<Frame, 6> finger_frames_in_hand(const HandModel& model, std::size_t finger, std::span<const double> angles) {
  const FingerFk fk = finger_fk(model, finger, angles);
  // The transpose is the inverse rotation. Frame 0 therefore comes out at meta_pos, whatever
  // emf_tx is.
  const Eigen::Matrix3d rt = rpy_matrix(model.emf_tx_rpy).transpose();
  std::array<Frame, 6> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].p = rt * (fk.frames[i].p - model.emf_tx_pos);
    out[i].r = rt * fk.frames[i].r;
  }
  return out;
}

EmfBasePose emf_base_in_hand(const HandModel& model) {
  const Eigen::Matrix3d rt = rpy_matrix(model.emf_tx_rpy).transpose();
  return {-rt * model.emf_tx_pos, matrix_rpy(rt)};
}

// Column indices follow the parameter vector: 0 to 2 for emf_tx_pos, 3 to 5 for emf_tx_rpy, then
// from param_start meta x and z, three bones, the coil position and the coil's roll, pitch and
// yaw, 11 per finger. meta_pos.y has no column. The finger's joint angles start at angle_start.
std::pair<FingerFk, CoilJacobian> finger_fk_with_jacobian(const HandModel& model, std::size_t finger,
                                                          std::span<const double> angles, std::size_t param_start,
                                                          std::size_t angle_start) {
  FingerFk fk = finger_fk(model, finger, angles);
  const FingerParams& f = model.finger(finger);
  const std::size_t b = param_start;
  const std::size_t c = angle_start;
  const Eigen::Vector3d& p = fk.coil().p;
  const Eigen::Vector3d d = p - model.emf_tx_pos;
  const Eigen::Matrix3d r_tx = rpy_matrix(model.emf_tx_rpy);
  const auto w = rpy_rate_axes(model.emf_tx_rpy);
  const Eigen::Matrix3d& r_tip = fk.tip().r;
  // The frames whose rotation carries each bone's translation.
  const std::array<std::size_t, 3> bone_frames =
      finger == 0 ? std::array<std::size_t, 3>{2, 3, 4} : std::array<std::size_t, 3>{1, 3, 4};
  const std::size_t joints = fk.joint_axes.size();

  CoilJacobian jac;
  auto& pj = jac.pos_jacobian;
  pj.reserve(3 + 3 + 2 + 3 + 3 + joints);
  for (std::size_t i = 0; i < 3; ++i) pj.push_back({i, Eigen::Vector3d::Unit(static_cast<Eigen::Index>(i))});
  for (std::size_t i = 0; i < 3; ++i) pj.push_back({3 + i, w[i].cross(d)});
  pj.push_back({b, r_tx.col(0)});
  pj.push_back({b + 1, r_tx.col(2)});
  // Bones run along the local -Z, hence the minus.
  for (std::size_t i = 0; i < 3; ++i) pj.push_back({b + 2 + i, -fk.frames[bone_frames[i]].r.col(2)});
  for (std::size_t i = 0; i < 3; ++i) pj.push_back({b + 5 + i, r_tip.col(static_cast<Eigen::Index>(i))});
  // A turning joint moves the coil by the cross product of its axis and the arm from the joint's
  // origin to the coil.
  for (std::size_t j = 0; j < joints; ++j) pj.push_back({c + j, fk.joint_axes[j].cross(p - fk.joint_origins[j])});

  auto& rj = jac.rot_jacobian;
  rj.reserve(joints + 6);
  for (std::size_t j = 0; j < joints; ++j) rj.push_back({c + j, fk.joint_axes[j]});
  for (std::size_t i = 0; i < 3; ++i) rj.push_back({3 + i, w[i]});
  const auto w_rx = rpy_rate_axes(f.emf_rx_rpy);
  // w_rx is expressed in the fingertip frame; r_tip brings it to the outer frame of the other
  // columns.
  for (std::size_t i = 0; i < 3; ++i) rj.push_back({b + 8 + i, r_tip * w_rx[i]});
  return {std::move(fk), std::move(jac)};
}

}  // namespace kivo_caliber
