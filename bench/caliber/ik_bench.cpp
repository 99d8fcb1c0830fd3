// Per-frame hand IK: microseconds per EMF frame (five fingers) of the IK API
// solver, serial and on the IK worker pool, with runs that stop once settled
// and with runs that spend their whole budget, while tracking a smooth 120 Hz
// path and after a reset toward a far pose; KDL's LMA position IK on the same
// chains and targets beside it. The serial solve counts its heap allocations.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "allocation_counter.hpp"
#include "kivo_caliber/ik_api.hpp"
#include "kivo_caliber/skeleton.hpp"
#include "kivo_caliber/urdf_hand_model.hpp"
#include "kivo_caliber/urdf_reroot.hpp"
#include "kivo_caliber/urdf_writer.hpp"
#include "kivo_testing/caliber/urdf_hand_fixtures.hpp"

#ifdef KIVO_BENCH_WITH_KDL
#include <kdl/chain.hpp>
#include <kdl/chainiksolverpos_lma.hpp>
#endif

namespace {

using namespace kivo_caliber;

// Runs the IK API solver, and KDL where it is built in, on one shared set of targets. setup()
// writes a URDF from the built-in skeleton, poses that model along a path and once at a far pose,
// and keeps the resulting coil poses as observations. The API solver loads the text re-rooted at
// the wrist, while the KDL chains come from the text before re-rooting. Tracking benchmarks carry
// one solver along the path, wrapping at its end; the others start afresh on the far pose in each
// iteration.
struct Setup {
  std::string tx_base;
  std::string wrist_base;
  std::vector<std::array<FingerObservation, 5>> path;  // 120 Hz
  std::array<FingerObservation, 5> far{};
  std::vector<std::vector<double>> path_angles;
  std::vector<double> far_angles;
};

// Narrows to float and stores the quaternion as x, y, z, w; kdl_target reads it back in that
// order.
FingerObservation observe(const RigidTransform& c) {
  const Eigen::Quaterniond q = c.quaternion();
  FingerObservation o;
  o.rotation = {float(q.x()), float(q.y()), float(q.z()), float(q.w())};
  o.position = {float(c.p.x()), float(c.p.y()), float(c.p.z())};
  return o;
}

// theta holds the angles of all five fingers end to end; finger f owns finger_dof(f) values from
// kIkAngleOffsets[f]. Every finger is set again on each call, so one model can serve frame after
// frame.
std::array<FingerObservation, 5> frame_at(UrdfHandModel& m, const std::vector<double>& theta) {
  std::array<FingerObservation, 5> out;
  for (std::size_t f = 0; f < 5; ++f) {
    m.set_finger_angles(f, std::span<const double>(theta).subspan(kIkAngleOffsets[f], m.finger_dof(f)));
    out[f] = observe(m.coil_pose(f));
  }
  return out;
}

const Setup& setup() {
  // Built once, on the first call. The benchmarks make that call while preparing, before their
  // timed loops, so its cost stays out of the results.
  static const Setup s = [] {
    Setup s;
    auto model = parse_skeleton_json(builtin_skeleton_json(true));
    if (!model) throw std::runtime_error("skeleton");
    s.tx_base = *generate_calibrated_urdf(*model);
    s.wrist_base = *reroot_to_wrist_base(s.tx_base);
    UrdfHandModel m = *UrdfHandModel::from_str(s.tx_base, "bench");
    const JointLimits limits = ik_joint_limits(false);
    // 1,200 frames at 120 Hz are 10 seconds of motion.
    for (int i = 0; i < 1200; ++i) {
      const std::vector<double> theta = testing::swinging_angles(limits, i);
      s.path.push_back(frame_at(m, theta));
      s.path_angles.push_back(theta);
    }
    s.far_angles.resize(21);
    for (std::size_t j = 0; j < 21; ++j) {
      const JointRange r = limits.ranges[j];
      // 85% of the way up each joint's range: limits of -0.2 and 1.0 would give -0.2 + 0.85 * 1.2
      // = 0.82. The far pose therefore keeps within the limits.
      s.far_angles[j] = r.lower + 0.85 * (r.upper - r.lower);
    }
    s.far = frame_at(m, s.far_angles);
    return s;
  }();
  return s;
}

// settled: each finger's runs stop once they have settled (the solver's
// rule); otherwise every run spends its whole trial budget.
IkApiSolver make_solver(bool parallel, bool settled) {
  auto solver = IkApiSolver::from_urdf_str(setup().wrist_base);
  if (!solver) throw std::runtime_error(solver.error().to_string());
  // Only the parallel case touches this setting; a serial solver stays as it was created.
  if (parallel && !solver->set_parallel(true)) throw std::runtime_error("pool");
  solver->set_stop_rule(settled ? IkStopRule::Settled : IkStopRule::FullBudget);
  return std::move(*solver);
}

void BM_IkTracking(benchmark::State& state) {
  const bool parallel = state.range(0) != 0;
  IkApiSolver solver = make_solver(parallel, state.range(1) != 0);
  const auto& path = setup().path;
  std::size_t i = 0;
  // Ten solves before timing starts, left out of the error and allocation counts. They advance i,
  // so the timed loop carries on at frame 10 with no jump in the path.
  for (int warm = 0; warm < 10; ++warm) benchmark::DoNotOptimize(solver.solve(path[i++ % path.size()]));
  long allocations = 0;
  double error = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    // The counter is read right before and right after the solve, so allocations made elsewhere in
    // the benchmark are not charged to it.
    const long before = static_cast<long>(kivo_bench::allocations());
    const IkFrameSolution s = solver.solve(path[i++ % path.size()]);
    allocations += static_cast<long>(kivo_bench::allocations()) - before;
    // Keeps the worst finger over all timed frames, not a mean; the counter below scales it by
    // 1000 to millimetres.
    for (double e : s.position_error) error = std::max(error, e);
    ++frames;
    benchmark::DoNotOptimize(s);
  }
  state.counters["heap_allocs_per_frame"] = double(allocations) / double(frames);
  state.counters["worst_pos_err_mm"] = error * 1000;
}
BENCHMARK(BM_IkTracking)
    ->ArgNames({"parallel", "settled"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_IkAfterReset(benchmark::State& state) {
  const bool parallel = state.range(0) != 0;
  IkApiSolver solver = make_solver(parallel, state.range(1) != 0);
  const auto& far = setup().far;
  long allocations = 0;
  double error = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Without the reset, every solve after the first would start from a solver that had already
    // worked on this same target. The pause keeps the reset itself out of the time.
    solver.reset();
    state.ResumeTiming();
    const long before = static_cast<long>(kivo_bench::allocations());
    const IkFrameSolution s = solver.solve(far);
    allocations += static_cast<long>(kivo_bench::allocations()) - before;
    for (double e : s.position_error) error = std::max(error, e);
    ++frames;
    benchmark::DoNotOptimize(s);
  }
  state.counters["heap_allocs_per_frame"] = double(allocations) / double(frames);
  state.counters["worst_pos_err_mm"] = error * 1000;
}
BENCHMARK(BM_IkAfterReset)
    ->ArgNames({"parallel", "settled"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

#ifdef KIVO_BENCH_WITH_KDL
// The five coil chains as KDL chains: each joint's origin, then its motion.
std::array<KDL::Chain, 5> kdl_chains() {
  const UrdfHandModel m = *UrdfHandModel::from_str(setup().tx_base, "bench");
  std::array<KDL::Chain, 5> chains;
  for (std::size_t f = 0; f < 5; ++f) {
    for (const ChainJoint& j : m.chain(f).joints) {
      const auto& r = j.origin.r;
      // KDL's nine-value constructor takes the matrix row by row, which is the order written here.
      const KDL::Frame origin(
          KDL::Rotation(r(0, 0), r(0, 1), r(0, 2), r(1, 0), r(1, 1), r(1, 2), r(2, 0), r(2, 1), r(2, 2)),
          KDL::Vector(j.origin.p.x(), j.origin.p.y(), j.origin.p.z()));
      // A KDL segment applies its joint's motion before its tip frame. The origin therefore goes
      // in as a fixed segment of its own ahead of the moving one, so that the joint turns or
      // slides about an axis given in its own frame.
      chains[f].addSegment(KDL::Segment(KDL::Joint(KDL::Joint::Fixed), origin));
      // Fixed joints end with the origin segment and add no variable to the chain's joint count.
      if (j.kind != ChainJointKind::Fixed) {
        const KDL::Vector axis(j.axis.x(), j.axis.y(), j.axis.z());
        const auto type = j.kind == ChainJointKind::Revolute ? KDL::Joint::RotAxis : KDL::Joint::TransAxis;
        chains[f].addSegment(KDL::Segment(KDL::Joint(j.name, KDL::Vector::Zero(), axis, type)));
      }
    }
  }
  return chains;
}

KDL::Frame kdl_target(const FingerObservation& o) {
  return KDL::Frame(KDL::Rotation::Quaternion(o.rotation[0], o.rotation[1], o.rotation[2], o.rotation[3]),
                    KDL::Vector(o.position[0], o.position[1], o.position[2]));
}

void BM_KdlLma(benchmark::State& state) {
  const bool tracking = state.range(0) != 0;
  auto chains = kdl_chains();
  std::vector<std::unique_ptr<KDL::ChainIkSolverPos_LMA>> solvers;
  std::array<KDL::JntArray, 5> q, out;
  for (std::size_t f = 0; f < 5; ++f) {
    // The solver keeps a reference to its chain, so chains must outlive solvers and must not be
    // moved or resized; the order of declaration sees to the first.
    solvers.push_back(std::make_unique<KDL::ChainIkSolverPos_LMA>(chains[f]));
    q[f] = KDL::JntArray(chains[f].getNrOfJoints());
    out[f] = KDL::JntArray(chains[f].getNrOfJoints());
  }
  const auto& path = setup().path;
  std::size_t i = 0;
  double error = 0;
  for (auto _ : state) {
    const auto& frame = tracking ? path[i++ % path.size()] : setup().far;
    for (std::size_t f = 0; f < 5; ++f) {
      // Far-pose runs start from all zeros each time, and this clearing is inside the timed
      // region. When tracking, only the very first frame starts from zeros, with no warm-up, so
      // its error counts too.
      if (!tracking) q[f].data.setZero();
      solvers[f]->CartToJnt(q[f], kdl_target(frame[f]), out[f]);
      // The answer becomes the starting guess for this finger's next frame.
      q[f] = out[f];
      // lastDifference is a norm over translation and rotation together, so worst_pose_diff cannot
      // be compared with worst_pos_err_mm.
      error = std::max(error, solvers[f]->lastDifference);
    }
  }
  state.counters["worst_pose_diff"] = error;
}
BENCHMARK(BM_KdlLma)->ArgName("tracking")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
