// One tactile point cloud per hand skeleton on the built-in mesh (2187
// vertices, four influences each, 526 taxels): the skinning alone, the
// skinning with the taxel points, and the whole handler step (zones lookup,
// posing and the PointCloud message). Allocations per iteration are counted
// by replacing operator new; the posing must allocate nothing.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "allocation_counter.hpp"
#include "kivo_sdk/algorithms/mesh_skinning/skinner.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/serial_registry.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/tactile_point_cloud.hpp"

namespace {

namespace ms = kivo_sdk::algorithms::mesh_skinning;
namespace schemas = kivo_core::schemas;
namespace pc = kivo_sdk::devices::kivo_glove::handlers::tactile_point_cloud;

// 64 skeletons around the rest pose of the left hand (wrist frame).
std::vector<schemas::HandSkeleton> skeletons() {
  ms::MeshSkinner s(ms::SkinnedHandMesh::load_builtin(kivo_sdk::Handedness::Left), false);
  // The fixed seed makes each call return the same 64 skeletons, so the three benchmarks work on
  // equal input.
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 0.01f);
  std::vector<schemas::HandSkeleton> out(64);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].header.timestamp_us = 1000 + i;
    for (std::size_t j = 0; j < ms::kSkeletonJoints; ++j) {
      schemas::SkeletonJoint joint;
      // A joint without a bone keeps its default pose but is still pushed below, so joints[j]
      // stays joint j and BM_MeshSkinning can index every j under kSkeletonJoints.
      if (const auto b = s.bone_of_joint(j)) {
        const auto p = ms::mesh_to_skeleton(s.rest_positions()[*b], false);
        joint.pose.position = {p[0] + g(rng), p[1] + g(rng), p[2] + g(rng)};
      }
      out[i].joints.push_back(joint);
    }
  }
  return out;
}

schemas::TactileZones zones() {
  schemas::TactileZones z;
  // 500 lies before the first skeleton's 1000, so the zones are older than every skeleton posed
  // against them.
  z.header.timestamp_us = 500;
  z.palm.assign(308, 0.5f);
  z.thumb.assign(50, 0.5f);
  z.index.assign(45, 0.5f);
  z.middle.assign(60, 0.5f);
  z.ring.assign(54, 0.5f);
  z.pinky.assign(55, 0.5f);
  return z;
}

// Reads the allocation counter right before and after each body call, so work between the calls is
// left out, then divides the sum by the iteration count: 2 allocations in each of 1000 iterations
// give 2000 / 1000 = 2.
template <class Body>
void counted(benchmark::State& state, Body body) {
  long allocations = 0;
  for (auto _ : state) {
    const long before = static_cast<long>(kivo_bench::allocations());
    body();
    allocations += static_cast<long>(kivo_bench::allocations()) - before;
  }
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

void BM_MeshSkinning(benchmark::State& state) {
  ms::MeshSkinner s(ms::SkinnedHandMesh::load_builtin(kivo_sdk::Handedness::Left), false);
  const auto ks = skeletons();
  // The joints go back to the mesh frame before the timed loop, so that only skin() is measured.
  std::vector<std::array<ms::Vec3f, ms::kSkeletonJoints>> joints(ks.size());
  for (std::size_t i = 0; i < ks.size(); ++i) {
    for (std::size_t j = 0; j < ms::kSkeletonJoints; ++j) {
      const auto& p = ks[i].joints[j].pose.position;
      joints[i][j] = ms::skeleton_to_mesh({p[0], p[1], p[2]}, false);
    }
  }
  std::size_t i = 0;
  // The modulo walks through the 64 poses and starts again: call number 64, counted from 0, uses
  // pose 0.
  counted(state, [&] { benchmark::DoNotOptimize(s.skin(joints[i++ % joints.size()]).data()); });
}
BENCHMARK(BM_MeshSkinning);

void BM_PosedTaxelPoints(benchmark::State& state) {
  pc::PointCloudTask task("BENCH-CLOUD", kivo_sdk::Handedness::Left);
  const auto ks = skeletons();
  // The zones are handed straight to pose_points, so this run needs nothing in the zones history.
  const auto z = zones();
  std::size_t i = 0;
  counted(state, [&] { benchmark::DoNotOptimize(task.pose_points(ks[i++ % ks.size()], z).data()); });
}
BENCHMARK(BM_PosedTaxelPoints);

void BM_PointCloudMessage(benchmark::State& state) {
  // on_skeleton is given no zones, so they are pushed first, under the same serial as the task's.
  kivo_sdk::devices::kivo_glove::handlers::tactile_zones_history().push(
      "BENCH-CLOUD", std::make_shared<const schemas::TactileZones>(zones()));
  pc::PointCloudTask task("BENCH-CLOUD", kivo_sdk::Handedness::Left);
  const auto ks = skeletons();
  std::size_t i = 0;
  // The returned message is a temporary inside the body, so building and destroying it are both
  // timed.
  counted(state, [&] { benchmark::DoNotOptimize(task.on_skeleton(ks[i++ % ks.size()])); });
}
BENCHMARK(BM_PointCloudMessage);

}  // namespace
