/*
 * Declares the glove's parameters and computed topics in one table, where each topic names its
 * payload type, its input paths and the handler that computes it. The inputs link the topics into
 * chains: emf_raw_data leads through emf_poses to hand_joint_angles, which feeds the skeleton, the
 * tip poses and the tactile residual. The raw IMU topics feed imu_data and kf_imu, and kf_imu
 * meets the joint angles again in the synthesized topics. The table is built once, on first use,
 * and then shared.
 */
#include "kivo_sdk/devices/kivo_glove/virtual_resources.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kivo_sdk/devices/kivo_glove/handlers/emf_poses.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/emf_poses_structural.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/hand_joint_angles.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/imu_fusion.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/kf_imu.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/snapshot_topics.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/synthesized.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/tactile_binary.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/tactile_point_cloud.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/tactile_residual.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/tactile_zones_cache.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/tf.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/tf_static.hpp"

namespace kivo_sdk::devices::kivo_glove {

namespace {

namespace schemas = kivo_core::schemas;
using resource_table::param;
using resource_table::topic;
using VecF64 = schemas::Vec<schemas::f64>;

// Each handler is set through t.back(), so it must directly follow the push of its own entry. The
// order is not that of the inputs: tip_poses is added before hand_joint_angles, which it needs.
std::vector<resource_table::VirtualResourceSpec> make_table() {
  std::vector<resource_table::VirtualResourceSpec> t;
  t.push_back(param<VecF64>("visualization.waist_to_wrist_offset.position"));
  t.push_back(param<VecF64>("visualization.waist_to_wrist_offset.rpy"));
  t.push_back(param<schemas::String>("calibration.hand_model_path"));
  // These paths must match the keys that the shared filter state resolves: "thumb" gives
  // imu_mount.thumb.r_dh_imu and imu_mount.thumb.r_rx_imu. Five fingers make ten entries.
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    t.push_back(param<VecF64>(fmt::format("imu_mount.{}.r_dh_imu", finger), true));
    t.push_back(param<VecF64>(fmt::format("imu_mount.{}.r_rx_imu", finger), true));
  }
  for (const char* p : {"imu_mount.palm.b_palm", "imu_mount.palm.b_palm_emf", "imu_mount.palm.b_palm_planted"}) {
    t.push_back(param<VecF64>(p, true));
  }
  t.push_back(param<schemas::String>("imu_mount.meta", true));
  t.push_back(param<VecF64>("calibration.tip_offsets"));
  t.push_back(param<schemas::String>("hand_model_content"));
  t.push_back(param<schemas::f64>("algorithms.tactile_binary.sensitivity"));

  // emf_spatial_calib_data is listed apart from the other three inputs here, whereas
  // emf_poses_structural below has it among its main inputs.
  t.push_back(topic<schemas::EmfPoseArray>("emf_poses", {"emf_raw_data", "emf_calib_data", "hand_side"}, false, false,
                                           {"emf_spatial_calib_data"}));
  t.back().handler = handlers::emf_poses::create;
  t.push_back(
      topic<schemas::EmfPoseArray>("emf_poses_structural", {"emf_poses", "emf_spatial_calib_data", "hand_side"}, true));
  t.back().handler = handlers::emf_poses_structural::create;
  t.push_back(topic<schemas::FrameTransforms>("tf_static", {"hand_side"}, false, true));
  t.back().handler = handlers::tf_static::create;
  // count() drops the unit, so the hint is right only while kPeriod is a duration in milliseconds.
  t.back().period_hint_ms = handlers::tf_static::kPeriod.count();
  // Each part reads its own raw topic, so imu_data/palm comes from imu_raw/palm; all six share one
  // handler function.
  for (const char* part : {"palm", "thumb", "index", "middle", "ring", "pinky"}) {
    t.push_back(topic<schemas::ImuData>(fmt::format("imu_data/{}", part), {fmt::format("imu_raw/{}", part)}));
    t.back().handler = handlers::imu_fusion::create;
  }
  t.push_back(topic<schemas::FingertipPoses>("tip_poses", {"hand_joint_angles", "hand_side"}));
  t.back().handler = handlers::tip_poses::create;
  for (const char* part : {"index", "thumb", "middle", "ring", "pinky", "palm"}) {
    t.push_back(
        topic<schemas::ImuData>(fmt::format("kf_imu/{}", part), {fmt::format("imu_raw/{}", part), "hand_side"}, true));
    // The string_view makes this a comparison of text; two plain char pointers would be compared
    // by address. The palm has a handler of its own, while a finger's handler is made for its
    // name.
    t.back().handler =
        std::string_view(part) == "palm" ? handlers::kf_imu::palm_handler() : handlers::kf_imu::finger_handler(part);
  }
  // One input list serves all three synthesized topics, so a change here reaches each of them.
  const std::vector<std::string> fused = {"hand_joint_angles", "kf_imu/thumb", "kf_imu/index", "kf_imu/middle",
                                          "kf_imu/ring",       "kf_imu/pinky", "kf_imu/palm",  "hand_side"};
  t.push_back(topic<schemas::FusedHandJointAngles>("synthesized/hand_joint_angles", fused, true));
  // Here create is called and its result stored, unlike the entries that store create itself.
  // Taking the path from the entry just added keeps the handler and the table on the same name.
  t.back().handler = handlers::synthesized::create<schemas::FusedHandJointAngles>(t.back().path);
  t.push_back(topic<schemas::HandSkeleton>("synthesized/hand_skeleton", fused, true));
  t.back().handler = handlers::synthesized::create<schemas::HandSkeleton>(t.back().path);
  t.push_back(topic<schemas::FingertipPoses>("synthesized/tip_poses", fused, true));
  t.back().handler = handlers::synthesized::create<schemas::FingertipPoses>(t.back().path);
  t.push_back(topic<schemas::HandJointAngles>("hand_joint_angles", {"emf_poses", "hand_side"}));
  t.back().handler = handlers::hand_joint_angles::create;
  t.push_back(topic<schemas::HandSkeleton>("hand_skeleton", {"hand_joint_angles", "hand_side"}));
  t.back().handler = handlers::hand_skeleton::create;
  // Sits between tactile_zones and tactile_point_cloud, which reads this topic and not
  // tactile_zones itself.
  t.push_back(topic<schemas::TactileZones>("tactile_zones_cache", {"tactile_zones"}, true));
  t.back().handler = handlers::tactile_zones_cache::create;
  t.push_back(topic<schemas::PointCloud>("tactile_point_cloud", {"hand_skeleton", "tactile_zones_cache", "hand_side"}));
  t.back().handler = handlers::tactile_point_cloud::create;
  t.push_back(topic<schemas::TactileResidual>("tactile_residual", {"tactile", "hand_joint_angles"}));
  t.back().handler = handlers::tactile_residual::create;
  // Last link of a chain: tactile and the joint angles give tactile_residual, and that alone feeds
  // this topic.
  t.push_back(topic<schemas::TactileBinary>("tactile_binary", {"tactile_residual"}));
  t.back().handler = handlers::tactile_binary::create;
  // Of the six imu_data topics, just the palm's is an input here.
  t.push_back(topic<schemas::FrameTransforms>("tf", {"imu_data/palm", "hand_side"}, false, true));
  t.back().handler = handlers::tf::create;
  return t;
}

}  // namespace

resource_table::VirtualTable glove_virtual_resources() {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static const auto& table = *new std::vector<resource_table::VirtualResourceSpec>(make_table());
  return table;
}

}  // namespace kivo_sdk::devices::kivo_glove
