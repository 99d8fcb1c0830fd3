/*
 * Builds and evaluates the cost that makes the robot hand's keypoints follow those of a human
 * hand. build_keypoint_model fixes the joint order, links, edges and weights; build_frame_target
 * then turns one set of human points into edge directions and a Laplacian target. For a trial
 * joint vector, a stage objective calls robot_keypoints once and sums terms that each return cost
 * and gradient together. A change to a term's cost needs the matching change to its gradient, or
 * the minimiser follows a wrong slope.
 */
#include "kivo_retargeting/topo_cost.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include <Eigen/Geometry>

namespace kivo_retargeting {

namespace {

using Vec3 = Eigen::Vector3d;

// The keypoints of each finger chain, wrist first.
std::array<std::size_t, 5> finger_chain(std::size_t f) { return {0, 4 * f + 1, 4 * f + 2, 4 * f + 3, 4 * f + 4}; }

}  // namespace

kivo::Result<TopoCore, RetargetError> build_keypoint_model(KinematicTree tree, const ResolvedConfig& config) {
  assert(tree.joint_count == kJointCount);
  // Must run before any joint number or limit is read from the tree, because it renumbers the
  // joints. Indices taken earlier would point at other joints.
  if (auto ordered = order_finger_chains(tree, config.tip_links); !ordered)
    return kivo::err(std::move(ordered).error());

  TopoCore core;
  const std::string* names[kKeypointCount];
  names[0] = &config.palm_link;
  for (std::size_t f = 0; f < 5; ++f) {
    // Keypoint 0 is the palm and finger f owns 4f + 1 to 4f + 4, from base to tip. Finger 1
    // therefore fills 5 to 8, with its tip at 8.
    names[4 * f + 1] = &config.link2_links[f];
    names[4 * f + 2] = &config.pip_links[f];
    names[4 * f + 3] = &config.dip_links[f];
    names[4 * f + 4] = &config.tip_links[f];
  }
  for (std::size_t k = 0; k < kKeypointCount; ++k) {
    auto link = find_link(tree, *names[k]);
    if (!link) return kivo::err(std::move(link).error());
    core.keypoint_links[k] = link.value();
  }

  const TopoConfig& topo = config.topo;
  for (std::size_t f = 0; f < 5; ++f) {
    const auto chain = finger_chain(f);
    for (std::size_t i = 0; i < 4; ++i) {
      core.keypoint_parent[chain[i + 1]] = chain[i];
      // A free thumb leaves the direction term.
      if (!(topo.thumb_free && f == 0)) core.direction_edges.emplace_back(chain[i], chain[i + 1]);
    }
  }
  core.neighbor_weights.fill(1.0);
  if (topo.thumb_free) {
    // Thumb points 1 to 3 no longer count as neighbours, and through the copy into
    // residual_weights their own residuals drop out too. The thumb tip, point 4, keeps its weight
    // of 1.
    for (std::size_t k : {1, 2, 3}) core.neighbor_weights[k] = 0.0;
    const std::array<std::array<std::size_t, 3>, 3> triples{{{0, 1, 2}, {1, 2, 3}, {2, 3, 4}}};
    // Drops triples from the base end: a skip of 1 leaves {1, 2, 3} and {2, 3, 4}, and 3 or more
    // leaves none.
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(3, topo.thumb_rel_skip_proximal));
    core.thumb_triples.assign(triples.begin() + static_cast<std::ptrdiff_t>(skip), triples.end());
  }
  core.residual_weights = core.neighbor_weights;

  if (topo.lambda_antirev > 0) {
    for (std::size_t f = 0; f < 5; ++f) {
      // Stores the nearest actuated joint above each of the two links. If both links of a finger
      // hang from the same joint, it is listed twice and antirev_term counts it twice.
      for (const std::string* link : {&config.pip_links[f], &config.dip_links[f]}) {
        auto joint = actuated_ancestor(tree, *link);
        if (!joint) return kivo::err(std::move(joint).error());
        core.antirev_joints.push_back(joint.value());
      }
    }
  }
  // Limits and count have to be read here, before the tree is moved into core.
  core.joint_bounds = tree.joint_limits;
  core.topo = topo;
  core.joint_count = tree.joint_count;
  core.tree = std::move(tree);
  return core;
}

kivo::Result<FrameTarget, RetargetError> build_frame_target(const TopoCore& core, const Keypoints& human) {
  const double eps = core.topo.edge_eps;
  FrameTarget target;
  target.source_points = human;
  for (const Edge& edge : core.direction_edges) {
    const Vec3 v = human[edge.second] - human[edge.first];
    const double length = v.norm();
    // An edge this short has no dependable direction. valid_edges and source_dirs grow together,
    // so direction_term can use one index for both.
    if (length > eps) {
      target.valid_edges.push_back(edge);
      target.source_dirs.push_back(v / length);
    }
  }
  if (target.valid_edges.empty()) {
    return kivo::err(RetargetError(RetargetError::InvalidKeypoints{"no valid source direction edges"}));
  }

  constexpr std::size_t n = kKeypointCount;
  const double scale = core.topo.topo_distance_scale;
  auto& L = target.laplacian;
  // Each row ends up as 1 on the diagonal and negative weights that sum to -1 elsewhere. Rows
  // therefore sum to zero, and shifting the whole hand does not change the product with the
  // points.
  L.setIdentity();
  for (std::size_t i = 0; i < n; ++i) {
    double w[n];
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      // Near points weigh more. With a scale of 10, neighbours at 0.02 and 0.1 get exp(-0.2) =
      // 0.82 and exp(-1) = 0.37 before normalising.
      w[j] = j == i ? 0.0 : std::exp(-scale * (human[i] - human[j]).norm()) * core.neighbor_weights[j];
      sum += w[j];
    }
    for (std::size_t j = 0; j < n; ++j) {
      // When the weights all but vanish, dividing by their sum would blow up, so the other points
      // share the row equally. This fallback ignores neighbor_weights.
      if (sum <= eps) {
        if (j != i) L(i, j) -= 1.0 / (n - 1);
      } else {
        L(i, j) -= w[j] / sum;
      }
    }
  }
  Eigen::Matrix<double, n, 3> points;
  for (std::size_t k = 0; k < n; ++k) points.row(k) = human[k].transpose();
  target.source_delta = L.lazyProduct(points);
  target.residual_weights = core.residual_weights;
  return target;
}

RobotKeypoints robot_keypoints(const TopoCore& core, const JointVector& q) {
  const KinematicTree& tree = core.tree;
  const ForwardKinematics fk = forward_kinematics(tree, std::span<const double>(q.data(), kJointCount));
  RobotKeypoints out;
  for (std::size_t k = 0; k < kKeypointCount; ++k) {
    const std::size_t link = core.keypoint_links[k];
    const Vec3& p = fk.link_poses[link].translation;
    out.positions[k] = p;
    KeypointJacobian& J = out.jacobians[k];
    J.setZero();
    for (std::size_t e : tree.ancestor_joints[link]) {
      const JointFrame& frame = fk.joint_frames[e];
      // Velocity of the point per radian of joint e: the axis crossed with the arm from the joint
      // to the point. An axis along z and an arm of (0.1, 0, 0) give (0, 0.1, 0). Joints that are
      // not ancestors of the link cannot move it, so their columns stay zero.
      J.col(static_cast<Eigen::Index>(e)) = frame.axis.cross(p - frame.origin);
    }
  }
  const double backoff = core.topo.robot_keypoint_backoff_m;
  if (backoff > 0) {
    // Works from a copy because a parent is handled before its child. Without it, the child would
    // be measured against a parent that has already been shifted.
    const RobotKeypoints fk_points = out;
    for (std::size_t k = 0; k < kKeypointCount; ++k) {
      if (!core.keypoint_parent[k]) continue;
      const std::size_t parent = *core.keypoint_parent[k];
      const Vec3 v = fk_points.positions[k] - fk_points.positions[parent];
      const double length = v.norm();
      if (length <= core.topo.edge_eps) continue;
      const Vec3 u = v / length;
      // Pulls the point back along its own segment: with a backoff of 0.01, a point 0.04 from its
      // parent ends 0.03 from the parent's unshifted position.
      out.positions[k] = fk_points.positions[k] - backoff * u;
      // The Jacobian has to follow the shift. Only motion across the segment turns u, so the
      // projector removes the part along it, and the division by length converts the rest into a
      // change of direction.
      const Eigen::Matrix3d projector = Eigen::Matrix3d::Identity() - u * u.transpose();
      out.jacobians[k] = fk_points.jacobians[k] -
                         (backoff / length) * projector * (fk_points.jacobians[k] - fk_points.jacobians[parent]);
    }
  }
  return out;
}

// Compares unit vectors only, so segment lengths do not matter. An edge's cost equals lambda * (1
// - cos(angle)): 0 when aligned and lambda at 90 degrees. Collapsed robot edges add nothing.
CostGradient direction_term(const TopoCore& core, const FrameTarget& target, const RobotKeypoints& robot,
                            double lambda) {
  CostGradient out;
  for (std::size_t k = 0; k < target.valid_edges.size(); ++k) {
    const auto [p, c] = target.valid_edges[k];
    const Vec3 v = robot.positions[c] - robot.positions[p];
    const double h = v.norm();
    if (h <= core.topo.edge_eps) continue;
    const Vec3 u = v / h;
    const Vec3 diff = u - target.source_dirs[k];
    out.cost += lambda / 2 * diff.squaredNorm();
    // Stretching the edge leaves u unchanged, so the part of diff along u is removed; dividing by
    // h turns the rest into a gradient over the edge vector.
    const Vec3 g = (diff - u * u.dot(diff)) / h;
    out.gradient += lambda * (robot.jacobians[c] - robot.jacobians[p]).transpose() * g;
  }
  return out;
}

CostGradient laplacian_term(const FrameTarget& target, const RobotKeypoints& robot, double lambda) {
  Eigen::Matrix<double, kKeypointCount, 3> points;
  for (std::size_t k = 0; k < kKeypointCount; ++k) points.row(k) = robot.positions[k].transpose();
  Eigen::Matrix<double, kKeypointCount, 3> residual = target.laplacian.lazyProduct(points) - target.source_delta;
  CostGradient out;
  for (std::size_t k = 0; k < kKeypointCount; ++k) {
    // The cost needs the unscaled row, so the weight is multiplied in afterwards, ready for the
    // gradient. Swapping the two lines would square the weight in the cost.
    out.cost += target.residual_weights[k] * residual.row(k).squaredNorm();
    residual.row(k) *= target.residual_weights[k];
  }
  out.cost *= lambda / 2;
  const Eigen::Matrix<double, kKeypointCount, 3> G = target.laplacian.transpose().lazyProduct(residual);
  for (std::size_t k = 0; k < kKeypointCount; ++k) {
    out.gradient += lambda * robot.jacobians[k].transpose() * G.row(k).transpose();
  }
  return out;
}

CostGradient smoothness_term(const JointVector& q, const JointVector& reference, double lambda) {
  const JointVector d = q - reference;
  return {lambda / 2 * d.squaredNorm(), lambda * d};
}

// Matches the bend between consecutive thumb segments to the human's through its cosine and its
// signed sine. The bend is relative, so turning the whole thumb does not change the cosine error.
CostGradient thumb_relative_term(const TopoCore& core, const FrameTarget& target, const RobotKeypoints& robot) {
  const TopoConfig& topo = core.topo;
  const double lambda = topo.lambda_thumb_rel;
  CostGradient out;
  if (core.thumb_triples.empty() || lambda <= 0) return out;
  const double eps = topo.edge_eps;
  const double full = topo.thumb_rel_full_rad, off = topo.thumb_rel_off_rad;
  // Without a valid range, 0 <= full < off, the weight stays at lambda for every bend.
  const bool ramp = full < off && full >= 0;
  const double cos_full = std::cos(full), cos_off = std::cos(off);
  const Keypoints& S = target.source_points;
  const Keypoints& P = robot.positions;
  for (const auto& [a, b, c] : core.thumb_triples) {
    const Vec3 s1 = S[b] - S[a], s2 = S[c] - S[b];
    if (s1.norm() <= eps || s2.norm() <= eps) continue;
    const Vec3 x = s1.normalized().cross(s2.normalized());
    const double sigma = x.norm();
    // Nearly parallel segments have no defined bend axis, and n would come from dividing by almost
    // zero.
    if (sigma <= eps) continue;
    const double gamma = s1.normalized().dot(s2.normalized());
    const Vec3 n = x / sigma;
    double w = lambda;
    if (ramp) {
      // Fades the term out as the human bend grows: full weight up to the angle full, none from
      // off onwards. The smoothstep below has zero slope at both ends; t = 0.5 gives (3 - 1) *
      // 0.25, half of lambda.
      const double t = std::clamp((gamma - cos_off) / (cos_full - cos_off), 0.0, 1.0);
      w = (3 - 2 * t) * t * t * lambda;
    }
    if (w <= 0) continue;
    const Vec3 r1 = P[b] - P[a], r2 = P[c] - P[b];
    const double l1 = r1.norm(), l2 = r2.norm();
    if (l1 <= eps || l2 <= eps) continue;
    const Vec3 u1 = r1 / l1, u2 = r2 / l2;
    const double cos_r = u1.dot(u2);
    const double e1 = cos_r - gamma;
    // The cosine cannot tell a bend from its mirror image. Measured about the human axis n, the
    // same bend gives 0 here, while the opposite one gives -2 * sigma.
    const double e2 = u1.cross(u2).dot(n) - sigma;
    out.cost += w / 2 * (e1 * e1 + e2 * e2);
    // d1 and d2 are the slopes of the cosine over the segments r1 and r2; f1 and f2 below are the
    // same for the signed sine.
    const Vec3 d1 = (u2 - cos_r * u1) / l1, d2 = (u1 - cos_r * u2) / l2;
    const Vec3 k1 = u2.cross(n), k2 = n.cross(u1);
    const Vec3 f1 = (k1 - u1.dot(k1) * u1) / l1, f2 = (k2 - u2.dot(k2) * u2) / l2;
    // Point a only moves the start of r1, c only the end of r2, and b belongs to both. The three
    // gradients sum to zero, so a common shift of the points costs nothing.
    const Vec3 ga = -(e1 * d1 + e2 * f1);
    const Vec3 gb = e1 * (d1 - d2) + e2 * (f1 - f2);
    const Vec3 gc = e1 * d2 + e2 * f2;
    out.gradient += w * (robot.jacobians[a].transpose() * ga + robot.jacobians[b].transpose() * gb +
                         robot.jacobians[c].transpose() * gc);
  }
  return out;
}

// One-sided penalty: angles of zero or more cost nothing. At q = -0.2 the cost is 0.02 * lambda
// and the gradient -0.2 * lambda, so descent raises the angle.
CostGradient antirev_term(const TopoCore& core, const JointVector& q) {
  const double lambda = core.topo.lambda_antirev;
  CostGradient out;
  if (core.antirev_joints.empty() || lambda <= 0) return out;
  for (std::size_t j : core.antirev_joints) {
    const double e = std::max(0.0, -q[static_cast<Eigen::Index>(j)]);
    out.cost += lambda / 2 * e * e;
    out.gradient[static_cast<Eigen::Index>(j)] += -lambda * e;
  }
  return out;
}

// The warm-up cost leaves out the Laplacian term and weights edge directions with lambda_warm.
CostGradient stage1_objective(const TopoCore& core, const JointVector& q, const JointVector& reference,
                              const FrameTarget& target) {
  const RobotKeypoints robot = robot_keypoints(core, q);
  CostGradient out = direction_term(core, target, robot, core.topo.lambda_warm);
  out += smoothness_term(q, reference, core.topo.lambda_smooth);
  out += thumb_relative_term(core, target, robot);
  out += antirev_term(core, q);
  return out;
}

// Adds the Laplacian term and switches the direction weight to lambda_pose; the other terms are
// the same as in the first stage.
CostGradient stage2_objective(const TopoCore& core, const JointVector& q, const JointVector& reference,
                              const FrameTarget& target) {
  const RobotKeypoints robot = robot_keypoints(core, q);
  CostGradient out = laplacian_term(target, robot, core.topo.lambda_lap);
  out += direction_term(core, target, robot, core.topo.lambda_pose);
  out += smoothness_term(q, reference, core.topo.lambda_smooth);
  out += thumb_relative_term(core, target, robot);
  out += antirev_term(core, q);
  return out;
}

}  // namespace kivo_retargeting
