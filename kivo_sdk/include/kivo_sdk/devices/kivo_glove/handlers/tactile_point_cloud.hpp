// tactile_point_cloud: per hand skeleton of the glove, the taxels of the
// tactile array on the built-in hand mesh posed like the skeleton, each with
// its pressure from the glove's zones history (the newest zones frame not
// later than the skeleton). Points are x, y, z and pressure, f32, in the
// wrist frame. Log target
// "kivo_sdk::devices::kivo_glove::handlers::tactile_point_cloud".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/algorithms/mesh_skinning/skinner.hpp"
#include "kivo_sdk/algorithms/tactile_point_cloud/taxel_points.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/dependency_values.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/loop.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::tactile_point_cloud {

inline constexpr std::string_view kTarget = log_target::kGloveTactilePointCloudTarget;
inline constexpr std::size_t kOutputCapacity = 16;

inline constexpr LoopTexts kTexts{
    kTarget, "tactile_point_cloud", "tactile_point_cloud: failed to deserialize HandSkeleton: {}",
    "tactile_point_cloud handler lagged {} messages", "tactile_point_cloud handler: source closed"};

// The task's skinner and buffers, made once, and its per-skeleton work.
class PointCloudTask {
 public:
  // The built-in mesh of the side and the built-in taxel map.
  PointCloudTask(std::string sn, Handedness side);
  // Another taxel map (kept by reference).
  PointCloudTask(std::string sn, Handedness side, const algorithms::tactile_point_cloud::TaxelMap& map);

  // The cloud of one skeleton, or nothing (no zones yet, too few joints).
  std::optional<kivo_core::schemas::PointCloud> on_skeleton(const kivo_core::schemas::HandSkeleton& skeleton);

  // The posing alone: the first 21 joints of `skeleton` (at least 21) skin
  // the mesh, and the taxels of `zones` are written into the task's point
  // buffer, which the result refers to. Allocates nothing.
  std::span<const std::uint8_t> pose_points(const kivo_core::schemas::HandSkeleton& skeleton,
                                            const kivo_core::schemas::TactileZones& zones);

 private:
  std::string sn_;
  bool right_;
  std::string wrist_frame_;
  algorithms::mesh_skinning::MeshSkinner skinner_;
  const algorithms::tactile_point_cloud::TaxelMap* map_;
  std::array<algorithms::mesh_skinning::Vec3f, algorithms::mesh_skinning::kSkeletonJoints> joints_{};
  std::vector<algorithms::mesh_skinning::Vec3f> vertices_;
  std::vector<std::uint8_t> points_;
};

// The handler of tactile_point_cloud (primary input: hand_skeleton): side
// and wrist frame from hand_side. Never fails.
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime);

}  // namespace kivo_sdk::devices::kivo_glove::handlers::tactile_point_cloud
