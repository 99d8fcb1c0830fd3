// The log targets of the SDK, one per module (a few modules share one).
#pragma once

#include <string_view>

namespace kivo_sdk::log_target {

// Compile-time views over string literals, so no target needs start-up initialisation or
// allocation and a view stays valid for the whole run. inline gives the program one object per
// constant, however many sources include the header. Entries are sorted by constant name, not by
// target text, so related paths can sit far apart. The texts are pairwise distinct; a copied entry
// with an unchanged string would merge two sources under one target.
inline constexpr std::string_view kBackgroundTaskTarget = "kivo_sdk::background_task";
inline constexpr std::string_view kBundleTarget = "kivo_sdk::users::bundle";
inline constexpr std::string_view kCalibrateCollectorTarget = "kivo_sdk::execute::executors::calibrate::collector";
inline constexpr std::string_view kCalibrateEntryTarget = "kivo_sdk::execute::executors::calibrate::entry";
// The path ends in calibrate_imu_mount, a sibling of the calibrate module and not a child. A match
// on "...::calibrate::" misses it, while a bare text match on "...::calibrate" takes it in, along
// with calibrate_tactile.
inline constexpr std::string_view kCalibrateImuMountTarget = "kivo_sdk::execute::executors::calibrate_imu_mount";
inline constexpr std::string_view kCalibratePosesTarget = "kivo_sdk::execute::executors::calibrate::poses";
inline constexpr std::string_view kCalibrateStabilityTarget = "kivo_sdk::execute::executors::calibrate::stability";
inline constexpr std::string_view kCalibrateTactileTarget = "kivo_sdk::execute::executors::calibrate_tactile::real";
inline constexpr std::string_view kCalibrationRecordingTarget = "kivo_sdk::execute::executors::calibrate::recording";
// One of two targets outside the kivo_sdk root, with kZenohClockTarget. A rule written for
// "kivo_sdk" does not cover it, so it has to be named on its own.
inline constexpr std::string_view kDeviceLogTarget = "device_log";
// This text is also the beginning of every "kivo_sdk::devices::" path. Code that compares by
// prefix must check for "::" or the end of the text after it, or the glove and hand targets match
// too.
inline constexpr std::string_view kDeviceTarget = "kivo_sdk::device";
inline constexpr std::string_view kDeviceTelemetryTarget = "kivo_sdk::telemetry::device_source";
inline constexpr std::string_view kElfManagerTarget = "kivo_sdk::log::elf_manager";
inline constexpr std::string_view kEmfSolverTarget = "kivo_sdk::algorithms::emf_solver";
// The file_only and terminal_only paths are children of kErrorCodesTarget. A prefix rule for the
// parent reaches both, so a rule meant for one of them must use the longer path.
inline constexpr std::string_view kErrorCodesFileOnlyTarget = "kivo_sdk::error_codes::file_only";
inline constexpr std::string_view kErrorCodesTarget = "kivo_sdk::error_codes";
inline constexpr std::string_view kErrorCodesTerminalOnlyTarget = "kivo_sdk::error_codes::terminal_only";
inline constexpr std::string_view kExampleTarget = "kivo_sdk::devices::example";
inline constexpr std::string_view kFaultLogTarget = "kivo_sdk::fault_log";
inline constexpr std::string_view kFeedbackTarget = "kivo_sdk::execute::feedback";
inline constexpr std::string_view kGloveEmfPosesStructuralTarget =
    "kivo_sdk::devices::kivo_glove::handlers::emf_poses_structural";
inline constexpr std::string_view kGloveEmfPosesTarget = "kivo_sdk::devices::kivo_glove::handlers::emf_poses";
inline constexpr std::string_view kGloveHandJointAnglesTarget =
    "kivo_sdk::devices::kivo_glove::handlers::hand_joint_angles";
inline constexpr std::string_view kGloveHandSkeletonTarget = "kivo_sdk::devices::kivo_glove::handlers::hand_skeleton";
// The last segment, imu_fusion, is shared with kImuFusionTarget under algorithms. Only the full
// path tells the handler's messages from the algorithm's.
inline constexpr std::string_view kGloveImuFusionTarget = "kivo_sdk::devices::kivo_glove::handlers::imu_fusion";
inline constexpr std::string_view kGloveImuMountTarget = "kivo_sdk::devices::kivo_glove::imu_mount";
inline constexpr std::string_view kGloveKfImuTarget = "kivo_sdk::devices::kivo_glove::handlers::kf_imu";
inline constexpr std::string_view kGloveKfSharedTarget = "kivo_sdk::devices::kivo_glove::handlers::kf_shared";
inline constexpr std::string_view kGloveSharedTarget = "kivo_sdk::devices::kivo_glove::handlers::shared";
inline constexpr std::string_view kGloveSynthesizedTarget = "kivo_sdk::devices::kivo_glove::handlers::synthesized";
inline constexpr std::string_view kGloveTactileBinaryTarget = "kivo_sdk::devices::kivo_glove::handlers::tactile_binary";
inline constexpr std::string_view kGloveTactilePointCloudTarget =
    "kivo_sdk::devices::kivo_glove::handlers::tactile_point_cloud";
inline constexpr std::string_view kGloveTactileResidualTarget =
    "kivo_sdk::devices::kivo_glove::handlers::tactile_residual";
inline constexpr std::string_view kGloveTactileZonesCacheTarget =
    "kivo_sdk::devices::kivo_glove::handlers::tactile_zones_cache";
inline constexpr std::string_view kGloveTfStaticTarget = "kivo_sdk::devices::kivo_glove::handlers::tf_static";
// "handlers::tf" is also the start of "handlers::tf_static", just as emf_poses starts
// emf_poses_structural. Exact or segment-wise comparison keeps such pairs apart; a plain prefix
// test does not.
inline constexpr std::string_view kGloveTfTarget = "kivo_sdk::devices::kivo_glove::handlers::tf";
inline constexpr std::string_view kGloveTipPosesTarget = "kivo_sdk::devices::kivo_glove::handlers::tip_poses";
inline constexpr std::string_view kHand2DeviceTarget = "kivo_sdk::devices::kivo_hand_2";
inline constexpr std::string_view kHand2HandlersTarget = "kivo_sdk::devices::kivo_hand_2::handlers";
inline constexpr std::string_view kHand2ResourcesTarget = "kivo_sdk::devices::kivo_hand_2::hand_resources";
// The first-generation paths use the segment kivo_hand, which is also the start of kivo_hand_2.
// Keep the trailing "::" when selecting this group by prefix.
inline constexpr std::string_view kHandCompositeTarget = "kivo_sdk::devices::kivo_hand::composite";
inline constexpr std::string_view kHandHandlerTarget = "kivo_sdk::devices::kivo_hand::handler";
inline constexpr std::string_view kHandIkTarget = "kivo_sdk::algorithms::hand_ik_solver";
inline constexpr std::string_view kHandMeshTarget = "kivo_sdk::algorithms::mesh_skinning";
inline constexpr std::string_view kHandSolverTarget = "kivo_sdk::algorithms::hand_solver";
inline constexpr std::string_view kIkCalibrationDataTarget = "kivo_sdk::telemetry::algorithm_data::ik_calibration";
inline constexpr std::string_view kImuFusionTarget = "kivo_sdk::algorithms::imu_fusion";
inline constexpr std::string_view kKfCalibTarget = "kivo_sdk::algorithms::kf_calib";
inline constexpr std::string_view kLogCleanerTarget = "kivo_sdk::log::cleaner";
inline constexpr std::string_view kLogFileWriterTarget = "kivo_sdk::log::file_writer";
inline constexpr std::string_view kManagerTarget = "kivo_sdk::manager";
// A child of kHandMeshTarget's path, although the sort by constant name separates the two.
inline constexpr std::string_view kMeshSkinnerTarget = "kivo_sdk::algorithms::mesh_skinning::skinner";
inline constexpr std::string_view kOnlineKfTarget = "kivo_sdk::algorithms::online_kf";
inline constexpr std::string_view kParamLogTarget = "kivo_sdk::log::param_log";
inline constexpr std::string_view kParamsTarget = "kivo_sdk::params";
inline constexpr std::string_view kSdkLoggerTarget = "kivo_sdk::log::sdk_logger";
inline constexpr std::string_view kSubscriptionHubTarget = "kivo_sdk::subscription_hub";
inline constexpr std::string_view kSubscriptionTarget = "kivo_sdk::subscription";
inline constexpr std::string_view kTactileApiTarget = "kivo_sdk::devices::kivo_glove::tactile_api";
inline constexpr std::string_view kTactileCollectTarget = "kivo_sdk::tactile::collect";
// The constant says taxel points but the path ends in tactile_point_cloud, the same last segment
// as kGloveTactilePointCloudTarget. Search by the text when tracing a message back to its
// constant.
inline constexpr std::string_view kTaxelPointsTarget = "kivo_sdk::algorithms::tactile_point_cloud";
inline constexpr std::string_view kTelemetryContextTarget = "kivo_sdk::telemetry::context";
inline constexpr std::string_view kTelemetryIdentityTarget = "kivo_sdk::telemetry::identity";
inline constexpr std::string_view kTelemetryQueueTarget = "kivo_sdk::telemetry::queue";
inline constexpr std::string_view kTelemetryStoreTarget = "kivo_sdk::telemetry::store";
// Parent path of the telemetry targets, including kDeviceTelemetryTarget and
// kIkCalibrationDataTarget, which are listed further up under their own names.
inline constexpr std::string_view kTelemetryTarget = "kivo_sdk::telemetry";
inline constexpr std::string_view kUsersTarget = "kivo_sdk::users";
inline constexpr std::string_view kZenohClockTarget = "zenoh::hlc";

}  // namespace kivo_sdk::log_target
