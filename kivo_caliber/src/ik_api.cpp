/*
 * Solves finger joint angles from five observed fingertip poses, using a solver built from a hand
 * URDF. Building detects the hand side, re-roots the text, picks joint limits for that side and
 * gives each finger its own solver copy. A frame then goes through solve_fingers for angles and
 * errors, and solve adds landmark poses computed from those angles. Fingers run one after another
 * unless set_parallel has attached the process-wide worker pool. Reset clears the state held in
 * the solver copies.
 */
#include "kivo_caliber/ik_api.hpp"

#include <cmath>
#include <memory>
#include <mutex>

#include <Eigen/Geometry>

#include "kivo_caliber/log_targets.hpp"
#include "kivo_caliber/urdf_mirror.hpp"
#include "kivo_caliber/urdf_reroot.hpp"
#include "kivo_core/error_def/debug_text.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_caliber {
// Only these three alternatives carry a cause; the others, UrdfFormat among them, give an empty
// string.
std::string SolverError::cause() const {
  if (const auto* e = get_if<Io>()) return e->cause;
  if (const auto* e = get_if<Config>()) return e->cause;
  if (const auto* e = get_if<ThreadPool>()) return e->cause;
  return {};
}

// These macros are the inputs of the include below, so they have to be defined before it.
#define KIVO_ERROR_DEF "kivo_caliber/error/solver_error.def"
#define KIVO_ERROR_NS solver_error
#define KIVO_ERROR_CLASS SolverError
#include "kivo_core/error_def/type_impl.inc"

namespace {

constexpr std::size_t kCap = 40;
constexpr double kTolerance = 0.005;  // m
constexpr double kRadToDeg = 57.29577951308232;

// Joints about X or Z (mirrored for a left hand), in the order of the 21 angles.
constexpr std::array<bool, 5> kThumbMirrored{true, true, false, true, true};
// The 21 angles are five for the thumb and four for each other finger, hence two tables. The one
// false in each marks the joint whose range stays as it is.
constexpr std::array<bool, 4> kFingerMirrored{true, false, true, true};

// Guards the creation of g_pool, which is shared by the solvers that turn parallel mode on.
std::mutex g_pool_mutex;
std::unique_ptr<IkWorkerPool> g_pool;

}  // namespace

JointLimits ik_joint_limits(bool left_hand) {
  return left_hand ? mirror_joint_limits(builtin_joint_limits()) : builtin_joint_limits();
}

JointLimits mirror_joint_limits(JointLimits limits) {
  for (std::size_t f = 0; f < kIkFingers; ++f) {
    const std::size_t n = f == 0 ? 5 : 4;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(f == 0 ? kThumbMirrored[i] : kFingerMirrored[i])) continue;
      JointRange& r = limits.ranges[kIkAngleOffsets[f] + i];
      // Negating a range also swaps its ends, so that lower stays below upper: [-0.2, 1.5] becomes
      // [-1.5, 0.2]. Applying the mirror twice restores the input.
      r = {-r.upper, -r.lower};
    }
  }
  return limits;
}

kivo::Result<IkWorkerPool*, SolverError> ik_parallel_pool() {
  std::lock_guard lock(g_pool_mutex);
  if (!g_pool) {
    auto built = IkWorkerPool::build(kIkFingers, "caliber-ik-");
    // On failure g_pool stays empty, so a later call tries to build it again.
    if (!built) {
      return kivo::err(SolverError(SolverError::ThreadPool{"lazy build IK parallel pool", std::move(built).error()}));
    }
    g_pool = std::move(*built);
  }
  return g_pool.get();
}

kivo::Result<IkApiSolver, SolverError> IkApiSolver::from_urdf_str(std::string_view urdf,
                                                                  const std::optional<QpIkConfig>& config) {
  // The side is read from the text as given, before re-rooting, and decides which joint limits the
  // solvers get.
  const bool left = is_left_hand_urdf(urdf);
  auto tx_base = reroot_to_tx_base(urdf);
  if (!tx_base) {
    return kivo::err(SolverError(SolverError::UrdfFormat{
        "expected wrist-base URDF (from CalibrationResult::urdf_xml()); inverse reroot failed"}));
  }
  const JointLimits limits = ik_joint_limits(left);
  const QpIkConfig settings = config.value_or(QpIkConfig{});
  // The re-rooted text is parsed in memory; every finger gets its own copy.
  auto first = QpIkSolver::from_urdf_text(*tx_base, "(re-rooted hand URDF)", limits, settings);
  if (!first) return kivo::err(SolverError(SolverError::Config{"QpIkSolver from_urdf", std::move(first).error()}));
  // The text is parsed once and the result copied, so finger f can later be solved on copy f
  // alone.
  std::vector<QpIkSolver> fingers(kIkFingers, *first);
  kivo::log::write(kivo::log::Level::Info, log_target::kSolveIk, "caliber IK solver: detected {} URDF, joint limits {}",
                   left ? "left-hand" : "right-hand", left ? "Y-mirrored (X/Z joints flipped)" : "default");
  return IkApiSolver(std::move(fingers), left);
}

kivo::Result<kivo::Unit, SolverError> IkApiSolver::set_parallel(bool enabled) {
  // The pool is fetched on first use and then kept, so switching parallel mode off and on doesn't
  // take the global lock again. If the fetch fails, the previous mode stays in force.
  if (enabled && !pool_) {
    auto pool = ik_parallel_pool();
    if (!pool) return kivo::err(std::move(pool).error());
    pool_ = *pool;
  }
  parallel_ = enabled;
  return kivo::Unit{};
}

IkFingerSummary IkApiSolver::solve_fingers(std::span<const FingerObservation, kIkFingers> observations) {
  const double scale = QpIkSolver::observation_scale();
  std::array<Eigen::Vector3d, kIkFingers> positions;
  std::array<Eigen::Matrix3d, kIkFingers> rotations;
  for (std::size_t f = 0; f < kIkFingers; ++f) {
    const FingerObservation& o = observations[f];
    positions[f] = scale * Eigen::Vector3d(o.position[0], o.position[1], o.position[2]);
    // The observation stores x, y, z, w, but Eigen's constructor takes w first. Normalizing
    // absorbs float rounding, since only a unit quaternion converts to a proper rotation matrix.
    rotations[f] =
        Eigen::Quaterniond(o.rotation[3], o.rotation[0], o.rotation[1], o.rotation[2]).normalized().toRotationMatrix();
  }
  std::array<FingerSolveResult, kIkFingers> results;
  auto solve_one = [&](std::size_t f) {
    // Each call uses its own solver and writes its own result slot, so calls for different fingers
    // can run at the same time without a lock.
    results[f] = fingers_[f].solve(f, positions[f], rotations[f], kCap, kTolerance, stop_rule_);
  };
  if (parallel_ && pool_) {
    // The lambda refers to locals of this frame, which is sound because the pool call returns only
    // after the last finger is done.
    pool_->for_each(kIkFingers, solve_one);
  } else {
    for (std::size_t f = 0; f < kIkFingers; ++f) solve_one(f);
  }

  IkFingerSummary out;
  for (std::size_t f = 0; f < kIkFingers; ++f) {
    const FingerSolveResult& r = results[f];
    const auto angles = r.finger_angles();
    // Each finger's angles go to its own offset in the flat array of 21, the layout that solve
    // slices again.
    std::copy(angles.begin(), angles.end(), out.joint_angles.begin() + static_cast<std::ptrdiff_t>(kIkAngleOffsets[f]));
    // Confidence follows from the position error alone; the orientation error is reported but
    // doesn't lower it.
    out.confidence[f] = ik_confidence(r.position_error);
    out.position_error[f] = r.position_error;
    out.orientation_error_deg[f] = r.orientation_error * kRadToDeg;
  }
  return out;
}

IkFrameSolution IkApiSolver::solve(std::span<const FingerObservation, kIkFingers> observations) {
  IkFrameSolution out;
  static_cast<IkFingerSummary&>(out) = solve_fingers(observations);
  for (std::size_t f = 0; f < kIkFingers; ++f) {
    const std::size_t n = f == 0 ? 5 : 4;
    // Five angles are passed for the thumb and four for each other finger, matching how
    // solve_fingers packed them.
    const auto poses =
        fingers_[f].model().landmark_poses(f, std::span<const double>(out.joint_angles).subspan(kIkAngleOffsets[f], n));
    for (std::size_t l = 0; l < 4; ++l) {
      const Eigen::Quaterniond q = poses[l].quaternion();
      const Eigen::Vector3d& p = poses[l].p;
      // Stored as quaternion x, y, z, w, then position x, y, z.
      out.landmarks[f][l] = {static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()),
                             static_cast<float>(q.w()), static_cast<float>(p.x()), static_cast<float>(p.y()),
                             static_cast<float>(p.z())};
    }
  }
  return out;
}

void IkApiSolver::reset() {
  for (std::size_t f = 0; f < kIkFingers; ++f) {
    // Clears all five fingers in each of the five copies, although solve_fingers uses only finger
    // f of copy f.
    for (std::size_t g = 0; g < kIkFingers; ++g) fingers_[f].reset_finger(g);
  }
}

}  // namespace kivo_caliber
