/*
 * Turns each hand skeleton into a point cloud of the glove's touch values. on_skeleton() looks up
 * the newest cached zones frame no later than the skeleton, and pose_points() skins the built-in
 * hand mesh to the joints and writes one cloud from the posed vertices. The zones come from the
 * history that the tactile_zones_cache handler fills under the same serial number, so nothing is
 * published until a matching frame is there. create() picks the side and spawns the loop, whose
 * callback shares ownership of the task.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/tactile_point_cloud.hpp"

#include <memory>
#include <utility>

#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/serial_registry.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::tactile_point_cloud {

namespace schemas = kivo_core::schemas;
namespace ms = algorithms::mesh_skinning;
namespace tpc = algorithms::tactile_point_cloud;
using kivo_client::stream::SharedBytes;

PointCloudTask::PointCloudTask(std::string sn, Handedness side)
    : PointCloudTask(std::move(sn), side, tpc::TaxelMap::builtin()) {}

// The task keeps only the address of the map, so a map passed in here must outlive it. The point
// buffer is sized once, at kPointStride bytes for each entry of the map.
PointCloudTask::PointCloudTask(std::string sn, Handedness side, const tpc::TaxelMap& map)
    : sn_(std::move(sn)),
      right_(side == Handedness::Right),
      wrist_frame_(model::wrist_frame(side)),
      skinner_(ms::SkinnedHandMesh::load_builtin(side), right_),
      map_(&map),
      vertices_(ms::kMeshVertices),
      points_(map.size() * tpc::kPointStride) {}

// The returned span looks into points_, which the next call overwrites, so the caller has to copy
// it. The joint loop has no bounds check of its own: on_skeleton() tests the count first.
std::span<const std::uint8_t> PointCloudTask::pose_points(const schemas::HandSkeleton& skeleton,
                                                          const schemas::TactileZones& zones) {
  for (std::size_t j = 0; j < ms::kSkeletonJoints; ++j) {
    const auto& p = skeleton.joints[j].pose.position;
    joints_[j] = ms::skeleton_to_mesh({p[0], p[1], p[2]}, right_);
  }
  const std::span<const ms::Vec3f> skinned = skinner_.skin(joints_);
  vertices_.resize(skinned.size());
  // Skinning works in mesh coordinates, so the joints are converted on the way in and the vertices
  // back on the way out, both with the same side flag.
  for (std::size_t v = 0; v < skinned.size(); ++v) vertices_[v] = ms::mesh_to_skeleton(skinned[v], right_);
  tpc::write_points(*map_, vertices_, zones, points_);
  return points_;
}

std::optional<schemas::PointCloud> PointCloudTask::on_skeleton(const schemas::HandSkeleton& skeleton) {
  const std::uint64_t t_s = skeleton.header.timestamp_us;
  const TactileZonesHistory::Frame zones = tactile_zones_history().newest_at_most(sn_, t_s);
  if (!zones) {
    KIVO_DEBUG(kTarget, "tactile_point_cloud: waiting for tactile_zones cache (skeleton_ts={})", t_s);
    return std::nullopt;
  }
  if (skeleton.joints.size() < ms::kSkeletonJoints) {
    KIVO_WARN(kTarget, "tactile_point_cloud: skeleton joint count {} < {}", skeleton.joints.size(),
              ms::kSkeletonJoints);
    return std::nullopt;
  }
  const std::uint64_t t_z = zones->header.timestamp_us;
  // A skeleton without a timestamp takes that of the zones: t_s = 0 and t_z = 500 give 500.
  const std::uint64_t output_ts = t_s != 0 ? t_s : t_z;
  // The test keeps the unsigned subtraction from wrapping: 1000 and 400 give a lag of 600, while
  // unstamped or later zones give 0.
  const std::uint64_t lag = t_z != 0 && t_s >= t_z ? t_s - t_z : 0;
  KIVO_TRACE(kTarget, "tactile_point_cloud timing: skeleton_ts={} zones_ts={} output_ts={} zones_lag_us={} frame_id={}",
             t_s, t_z, output_ts, lag, wrist_frame_);
  const std::span<const std::uint8_t> points = pose_points(skeleton, *zones);
  schemas::PointCloud cloud;
  cloud.header.seq = skeleton.header.seq;
  cloud.header.timestamp_us = output_ts;
  cloud.header.frame_id = wrist_frame_;
  cloud.frame_id = wrist_frame_;
  cloud.point_stride = tpc::kPointStride;
  cloud.fields = tpc::point_fields();
  cloud.data.assign(points.begin(), points.end());
  return cloud;
}

kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime) {
  const Handedness side = model::emf_tx_frame(hand_side_entry(values)).side;
  std::string sn = store ? store->device_sn() : std::string();
  auto task = std::make_shared<PointCloudTask>(sn, side);
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(kOutputCapacity);
  runtime.spawn(run_glove_loop<schemas::HandSkeleton>(
      std::move(input), std::move(tx), std::move(sn), kTexts,
      [task](const schemas::HandSkeleton& skeleton) { return task->on_skeleton(skeleton); }));
  return std::move(rx);
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers::tactile_point_cloud
