/* The C records of the public header: size, alignment and the offset of
 * every member, as hosts in any language lay them out. Compiled as strict C11
 * and, through layout_cxx.cpp, as C++20. */
#include <stddef.h>

#include "kivo_sdk_c.h"

#ifdef __cplusplus
#define KIVO_LAYOUT(cond, what) static_assert(cond, what)
#define KIVO_ALIGNOF(type) alignof(type)
#else
#define KIVO_LAYOUT(cond, what) _Static_assert(cond, what)
#define KIVO_ALIGNOF(type) _Alignof(type)
#endif

KIVO_LAYOUT(sizeof(KivoErrorInfo) == 852, "KivoErrorInfo size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoErrorInfo) == 2, "KivoErrorInfo alignment");
KIVO_LAYOUT(offsetof(KivoErrorInfo, code) == 0, "KivoErrorInfo.code");
KIVO_LAYOUT(offsetof(KivoErrorInfo, is_test) == 2, "KivoErrorInfo.is_test");
KIVO_LAYOUT(offsetof(KivoErrorInfo, name) == 3, "KivoErrorInfo.name");
KIVO_LAYOUT(offsetof(KivoErrorInfo, severity) == 67, "KivoErrorInfo.severity");
KIVO_LAYOUT(offsetof(KivoErrorInfo, clear_policy) == 91, "KivoErrorInfo.clear_policy");
KIVO_LAYOUT(offsetof(KivoErrorInfo, desc) == 115, "KivoErrorInfo.desc");
KIVO_LAYOUT(offsetof(KivoErrorInfo, cause) == 275, "KivoErrorInfo.cause");
KIVO_LAYOUT(offsetof(KivoErrorInfo, resolution) == 595, "KivoErrorInfo.resolution");

KIVO_LAYOUT(sizeof(KivoConnectTarget) == 16, "KivoConnectTarget size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoConnectTarget) == 8, "KivoConnectTarget alignment");
KIVO_LAYOUT(offsetof(KivoConnectTarget, kind) == 0, "KivoConnectTarget.kind");
KIVO_LAYOUT(offsetof(KivoConnectTarget, value) == 8, "KivoConnectTarget.value");

KIVO_LAYOUT(sizeof(KivoConnectOptions) == 32, "KivoConnectOptions size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoConnectOptions) == 8, "KivoConnectOptions alignment");
KIVO_LAYOUT(offsetof(KivoConnectOptions, request_timeout_ms) == 0, "KivoConnectOptions.request_timeout_ms");
KIVO_LAYOUT(offsetof(KivoConnectOptions, request_retries) == 4, "KivoConnectOptions.request_retries");
KIVO_LAYOUT(offsetof(KivoConnectOptions, enable_bridge) == 8, "KivoConnectOptions.enable_bridge");
KIVO_LAYOUT(offsetof(KivoConnectOptions, auto_time_sync_interval_ms) == 16,
            "KivoConnectOptions.auto_time_sync_interval_ms");
KIVO_LAYOUT(offsetof(KivoConnectOptions, auto_time_sync) == 24, "KivoConnectOptions.auto_time_sync");
KIVO_LAYOUT(sizeof(bool) == 1, "bool is one byte");

KIVO_LAYOUT(sizeof(KivoDiscoveredDevice) == 162, "KivoDiscoveredDevice size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoDiscoveredDevice) == 1, "KivoDiscoveredDevice alignment");
KIVO_LAYOUT(offsetof(KivoDiscoveredDevice, serial_number) == 0, "KivoDiscoveredDevice.serial_number");
KIVO_LAYOUT(offsetof(KivoDiscoveredDevice, model_name) == 64, "KivoDiscoveredDevice.model_name");
KIVO_LAYOUT(offsetof(KivoDiscoveredDevice, model) == 96, "KivoDiscoveredDevice.model");
KIVO_LAYOUT(offsetof(KivoDiscoveredDevice, transport) == 97, "KivoDiscoveredDevice.transport");
KIVO_LAYOUT(offsetof(KivoDiscoveredDevice, address) == 98, "KivoDiscoveredDevice.address");

KIVO_LAYOUT(sizeof(KivoParamInfo) == 16, "KivoParamInfo size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoParamInfo) == 8, "KivoParamInfo alignment");
KIVO_LAYOUT(offsetof(KivoParamInfo, path) == 0, "KivoParamInfo.path");
KIVO_LAYOUT(offsetof(KivoParamInfo, readable) == 8, "KivoParamInfo.readable");
KIVO_LAYOUT(offsetof(KivoParamInfo, writable) == 9, "KivoParamInfo.writable");

/* Records of typed subscriptions, their array elements and topic lists. */
KIVO_LAYOUT(sizeof(KivoFrameHeader) == 48, "KivoFrameHeader size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoFrameHeader) == 8, "KivoFrameHeader alignment");
KIVO_LAYOUT(offsetof(KivoFrameHeader, seq) == 0, "KivoFrameHeader.seq");
KIVO_LAYOUT(offsetof(KivoFrameHeader, timestamp_us) == 8, "KivoFrameHeader.timestamp_us");
KIVO_LAYOUT(offsetof(KivoFrameHeader, frame_id) == 16, "KivoFrameHeader.frame_id");
KIVO_LAYOUT(sizeof(KivoPointField) == 40, "KivoPointField size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoPointField) == 4, "KivoPointField alignment");
KIVO_LAYOUT(offsetof(KivoPointField, name) == 0, "KivoPointField.name");
KIVO_LAYOUT(offsetof(KivoPointField, offset) == 32, "KivoPointField.offset");
KIVO_LAYOUT(offsetof(KivoPointField, type) == 36, "KivoPointField.type");
KIVO_LAYOUT(sizeof(KivoSkeletonJoint) == 64, "KivoSkeletonJoint size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoSkeletonJoint) == 4, "KivoSkeletonJoint alignment");
KIVO_LAYOUT(offsetof(KivoSkeletonJoint, name) == 0, "KivoSkeletonJoint.name");
KIVO_LAYOUT(offsetof(KivoSkeletonJoint, position) == 32, "KivoSkeletonJoint.position");
KIVO_LAYOUT(offsetof(KivoSkeletonJoint, orientation) == 44, "KivoSkeletonJoint.orientation");
KIVO_LAYOUT(offsetof(KivoSkeletonJoint, confidence) == 60, "KivoSkeletonJoint.confidence");
KIVO_LAYOUT(sizeof(KivoEmfPose) == 32, "KivoEmfPose size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoEmfPose) == 4, "KivoEmfPose alignment");
KIVO_LAYOUT(offsetof(KivoEmfPose, position) == 0, "KivoEmfPose.position");
KIVO_LAYOUT(offsetof(KivoEmfPose, orientation) == 12, "KivoEmfPose.orientation");
KIVO_LAYOUT(offsetof(KivoEmfPose, confidence) == 28, "KivoEmfPose.confidence");
KIVO_LAYOUT(sizeof(KivoFingertipPose) == 32, "KivoFingertipPose size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoFingertipPose) == 4, "KivoFingertipPose alignment");
KIVO_LAYOUT(offsetof(KivoFingertipPose, position) == 0, "KivoFingertipPose.position");
KIVO_LAYOUT(offsetof(KivoFingertipPose, orientation) == 12, "KivoFingertipPose.orientation");
KIVO_LAYOUT(offsetof(KivoFingertipPose, confidence) == 28, "KivoFingertipPose.confidence");
KIVO_LAYOUT(sizeof(KivoFrameTransform) == 104, "KivoFrameTransform size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoFrameTransform) == 8, "KivoFrameTransform alignment");
KIVO_LAYOUT(offsetof(KivoFrameTransform, timestamp_us) == 0, "KivoFrameTransform.timestamp_us");
KIVO_LAYOUT(offsetof(KivoFrameTransform, parent_frame_id) == 8, "KivoFrameTransform.parent_frame_id");
KIVO_LAYOUT(offsetof(KivoFrameTransform, child_frame_id) == 40, "KivoFrameTransform.child_frame_id");
KIVO_LAYOUT(offsetof(KivoFrameTransform, translation) == 72, "KivoFrameTransform.translation");
KIVO_LAYOUT(offsetof(KivoFrameTransform, rotation) == 84, "KivoFrameTransform.rotation");
KIVO_LAYOUT(sizeof(KivoFingerJointAngles) == 48, "KivoFingerJointAngles size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoFingerJointAngles) == 8, "KivoFingerJointAngles alignment");
KIVO_LAYOUT(offsetof(KivoFingerJointAngles, angles) == 0, "KivoFingerJointAngles.angles");
KIVO_LAYOUT(offsetof(KivoFingerJointAngles, confidence) == 40, "KivoFingerJointAngles.confidence");
KIVO_LAYOUT(sizeof(KivoJointStateEntry) == 16, "KivoJointStateEntry size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoJointStateEntry) == 4, "KivoJointStateEntry alignment");
KIVO_LAYOUT(offsetof(KivoJointStateEntry, nid) == 0, "KivoJointStateEntry.nid");
KIVO_LAYOUT(offsetof(KivoJointStateEntry, position) == 4, "KivoJointStateEntry.position");
KIVO_LAYOUT(offsetof(KivoJointStateEntry, velocity) == 8, "KivoJointStateEntry.velocity");
KIVO_LAYOUT(offsetof(KivoJointStateEntry, effort) == 12, "KivoJointStateEntry.effort");
KIVO_LAYOUT(sizeof(KivoJointDiagnosticsEntry) == 28, "KivoJointDiagnosticsEntry size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoJointDiagnosticsEntry) == 4, "KivoJointDiagnosticsEntry alignment");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, nid) == 0, "KivoJointDiagnosticsEntry.nid");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, status_word) == 4, "KivoJointDiagnosticsEntry.status_word");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, current) == 8, "KivoJointDiagnosticsEntry.current");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, vbus_v_fb) == 12, "KivoJointDiagnosticsEntry.vbus_v_fb");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, mcu_temp_c_fb) == 16, "KivoJointDiagnosticsEntry.mcu_temp_c_fb");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, error_code_current) == 20,
            "KivoJointDiagnosticsEntry.error_code_current");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, comm_response_rate_pct) == 22,
            "KivoJointDiagnosticsEntry.comm_response_rate_pct");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, comm_timeout_total) == 24,
            "KivoJointDiagnosticsEntry.comm_timeout_total");
KIVO_LAYOUT(sizeof(ZuveZave2CommSummary) == 60, "ZuveZave2CommSummary size");
KIVO_LAYOUT(KIVO_ALIGNOF(ZuveZave2CommSummary) == 4, "ZuveZave2CommSummary alignment");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, age_ms) == 0, "ZuveZave2CommSummary.age_ms");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, tactile_online_mask) == 2, "ZuveZave2CommSummary.tactile_online_mask");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, e2e_received) == 4, "ZuveZave2CommSummary.e2e_received");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, e2e_lost) == 8, "ZuveZave2CommSummary.e2e_lost");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, e2e_reordered) == 12, "ZuveZave2CommSummary.e2e_reordered");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, e2e_duplicates) == 14, "ZuveZave2CommSummary.e2e_duplicates");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, e2e_window_loss_x100) == 16, "ZuveZave2CommSummary.e2e_window_loss_x100");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, rpc_total) == 20, "ZuveZave2CommSummary.rpc_total");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, rpc_retries) == 24, "ZuveZave2CommSummary.rpc_retries");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, rpc_timeouts) == 26, "ZuveZave2CommSummary.rpc_timeouts");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, comm_get_failures) == 28, "ZuveZave2CommSummary.comm_get_failures");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, tactile_response_rate_pct) == 30,
            "ZuveZave2CommSummary.tactile_response_rate_pct");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, tactile_timeout_total) == 36, "ZuveZave2CommSummary.tactile_timeout_total");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, sdk_dropped) == 56, "ZuveZave2CommSummary.sdk_dropped");
KIVO_LAYOUT(sizeof(KivoImuData) == 344, "KivoImuData size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoImuData) == 8, "KivoImuData alignment");
KIVO_LAYOUT(offsetof(KivoImuData, header) == 0, "KivoImuData.header");
KIVO_LAYOUT(offsetof(KivoImuData, orientation) == 48, "KivoImuData.orientation");
KIVO_LAYOUT(offsetof(KivoImuData, orientation_covariance) == 80, "KivoImuData.orientation_covariance");
KIVO_LAYOUT(offsetof(KivoImuData, angular_velocity) == 152, "KivoImuData.angular_velocity");
KIVO_LAYOUT(offsetof(KivoImuData, angular_velocity_covariance) == 176, "KivoImuData.angular_velocity_covariance");
KIVO_LAYOUT(offsetof(KivoImuData, linear_acceleration) == 248, "KivoImuData.linear_acceleration");
KIVO_LAYOUT(offsetof(KivoImuData, linear_acceleration_covariance) == 272, "KivoImuData.linear_acceleration_covariance");
KIVO_LAYOUT(sizeof(KivoPointCloud) == 152, "KivoPointCloud size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoPointCloud) == 8, "KivoPointCloud alignment");
KIVO_LAYOUT(offsetof(KivoPointCloud, header) == 0, "KivoPointCloud.header");
KIVO_LAYOUT(offsetof(KivoPointCloud, frame_id) == 48, "KivoPointCloud.frame_id");
KIVO_LAYOUT(offsetof(KivoPointCloud, point_stride) == 112, "KivoPointCloud.point_stride");
KIVO_LAYOUT(offsetof(KivoPointCloud, fields) == 120, "KivoPointCloud.fields");
KIVO_LAYOUT(offsetof(KivoPointCloud, fields_len) == 128, "KivoPointCloud.fields_len");
KIVO_LAYOUT(offsetof(KivoPointCloud, data) == 136, "KivoPointCloud.data");
KIVO_LAYOUT(offsetof(KivoPointCloud, data_len) == 144, "KivoPointCloud.data_len");
KIVO_LAYOUT(sizeof(ZuveZaveSkeleton) == 64, "ZuveZaveSkeleton size");
KIVO_LAYOUT(KIVO_ALIGNOF(ZuveZaveSkeleton) == 8, "ZuveZaveSkeleton alignment");
KIVO_LAYOUT(offsetof(ZuveZaveSkeleton, header) == 0, "ZuveZaveSkeleton.header");
KIVO_LAYOUT(offsetof(ZuveZaveSkeleton, joints) == 48, "ZuveZaveSkeleton.joints");
KIVO_LAYOUT(offsetof(ZuveZaveSkeleton, joints_len) == 56, "ZuveZaveSkeleton.joints_len");
KIVO_LAYOUT(sizeof(KivoTactileFrame) == 64, "KivoTactileFrame size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTactileFrame) == 8, "KivoTactileFrame alignment");
KIVO_LAYOUT(offsetof(KivoTactileFrame, header) == 0, "KivoTactileFrame.header");
KIVO_LAYOUT(offsetof(KivoTactileFrame, data) == 48, "KivoTactileFrame.data");
KIVO_LAYOUT(offsetof(KivoTactileFrame, data_len) == 56, "KivoTactileFrame.data_len");
KIVO_LAYOUT(sizeof(KivoTactileZones) == 144, "KivoTactileZones size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTactileZones) == 8, "KivoTactileZones alignment");
KIVO_LAYOUT(offsetof(KivoTactileZones, header) == 0, "KivoTactileZones.header");
KIVO_LAYOUT(offsetof(KivoTactileZones, palm) == 48, "KivoTactileZones.palm");
KIVO_LAYOUT(offsetof(KivoTactileZones, palm_len) == 56, "KivoTactileZones.palm_len");
KIVO_LAYOUT(offsetof(KivoTactileZones, thumb) == 64, "KivoTactileZones.thumb");
KIVO_LAYOUT(offsetof(KivoTactileZones, thumb_len) == 72, "KivoTactileZones.thumb_len");
KIVO_LAYOUT(offsetof(KivoTactileZones, index) == 80, "KivoTactileZones.index");
KIVO_LAYOUT(offsetof(KivoTactileZones, index_len) == 88, "KivoTactileZones.index_len");
KIVO_LAYOUT(offsetof(KivoTactileZones, middle) == 96, "KivoTactileZones.middle");
KIVO_LAYOUT(offsetof(KivoTactileZones, middle_len) == 104, "KivoTactileZones.middle_len");
KIVO_LAYOUT(offsetof(KivoTactileZones, ring) == 112, "KivoTactileZones.ring");
KIVO_LAYOUT(offsetof(KivoTactileZones, ring_len) == 120, "KivoTactileZones.ring_len");
KIVO_LAYOUT(offsetof(KivoTactileZones, pinky) == 128, "KivoTactileZones.pinky");
KIVO_LAYOUT(offsetof(KivoTactileZones, pinky_len) == 136, "KivoTactileZones.pinky_len");
KIVO_LAYOUT(sizeof(KivoEmfPoseArray) == 64, "KivoEmfPoseArray size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoEmfPoseArray) == 8, "KivoEmfPoseArray alignment");
KIVO_LAYOUT(offsetof(KivoEmfPoseArray, header) == 0, "KivoEmfPoseArray.header");
KIVO_LAYOUT(offsetof(KivoEmfPoseArray, poses) == 48, "KivoEmfPoseArray.poses");
KIVO_LAYOUT(offsetof(KivoEmfPoseArray, poses_len) == 56, "KivoEmfPoseArray.poses_len");
KIVO_LAYOUT(sizeof(KivoTactileBinary) == 64, "KivoTactileBinary size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTactileBinary) == 8, "KivoTactileBinary alignment");
KIVO_LAYOUT(offsetof(KivoTactileBinary, header) == 0, "KivoTactileBinary.header");
KIVO_LAYOUT(offsetof(KivoTactileBinary, data) == 48, "KivoTactileBinary.data");
KIVO_LAYOUT(offsetof(KivoTactileBinary, data_len) == 56, "KivoTactileBinary.data_len");
KIVO_LAYOUT(sizeof(KivoFingertipPoses) == 64, "KivoFingertipPoses size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoFingertipPoses) == 8, "KivoFingertipPoses alignment");
KIVO_LAYOUT(offsetof(KivoFingertipPoses, header) == 0, "KivoFingertipPoses.header");
KIVO_LAYOUT(offsetof(KivoFingertipPoses, poses) == 48, "KivoFingertipPoses.poses");
KIVO_LAYOUT(offsetof(KivoFingertipPoses, poses_len) == 56, "KivoFingertipPoses.poses_len");
KIVO_LAYOUT(sizeof(KivoFrameTransforms) == 16, "KivoFrameTransforms size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoFrameTransforms) == 8, "KivoFrameTransforms alignment");
KIVO_LAYOUT(offsetof(KivoFrameTransforms, transforms) == 0, "KivoFrameTransforms.transforms");
KIVO_LAYOUT(offsetof(KivoFrameTransforms, transforms_len) == 8, "KivoFrameTransforms.transforms_len");
KIVO_LAYOUT(sizeof(KivoTactileResidual) == 64, "KivoTactileResidual size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTactileResidual) == 8, "KivoTactileResidual alignment");
KIVO_LAYOUT(offsetof(KivoTactileResidual, header) == 0, "KivoTactileResidual.header");
KIVO_LAYOUT(offsetof(KivoTactileResidual, data) == 48, "KivoTactileResidual.data");
KIVO_LAYOUT(offsetof(KivoTactileResidual, data_len) == 56, "KivoTactileResidual.data_len");
KIVO_LAYOUT(sizeof(ZuveZaveJointAngles) == 64, "ZuveZaveJointAngles size");
KIVO_LAYOUT(KIVO_ALIGNOF(ZuveZaveJointAngles) == 8, "ZuveZaveJointAngles alignment");
KIVO_LAYOUT(offsetof(ZuveZaveJointAngles, header) == 0, "ZuveZaveJointAngles.header");
KIVO_LAYOUT(offsetof(ZuveZaveJointAngles, fingers) == 48, "ZuveZaveJointAngles.fingers");
KIVO_LAYOUT(offsetof(ZuveZaveJointAngles, fingers_len) == 56, "ZuveZaveJointAngles.fingers_len");
KIVO_LAYOUT(sizeof(ZuveZaveJointStates) == 96, "ZuveZaveJointStates size");
KIVO_LAYOUT(KIVO_ALIGNOF(ZuveZaveJointStates) == 8, "ZuveZaveJointStates alignment");
KIVO_LAYOUT(offsetof(ZuveZaveJointStates, header) == 0, "ZuveZaveJointStates.header");
KIVO_LAYOUT(offsetof(ZuveZaveJointStates, position) == 48, "ZuveZaveJointStates.position");
KIVO_LAYOUT(offsetof(ZuveZaveJointStates, position_len) == 56, "ZuveZaveJointStates.position_len");
KIVO_LAYOUT(offsetof(ZuveZaveJointStates, velocity) == 64, "ZuveZaveJointStates.velocity");
KIVO_LAYOUT(offsetof(ZuveZaveJointStates, velocity_len) == 72, "ZuveZaveJointStates.velocity_len");
KIVO_LAYOUT(offsetof(ZuveZaveJointStates, effort) == 80, "ZuveZaveJointStates.effort");
KIVO_LAYOUT(offsetof(ZuveZaveJointStates, effort_len) == 88, "ZuveZaveJointStates.effort_len");
KIVO_LAYOUT(sizeof(KivoJointStateFrame) == 72, "KivoJointStateFrame size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoJointStateFrame) == 8, "KivoJointStateFrame alignment");
KIVO_LAYOUT(offsetof(KivoJointStateFrame, header) == 0, "KivoJointStateFrame.header");
KIVO_LAYOUT(offsetof(KivoJointStateFrame, num_joints) == 48, "KivoJointStateFrame.num_joints");
KIVO_LAYOUT(offsetof(KivoJointStateFrame, joints) == 56, "KivoJointStateFrame.joints");
KIVO_LAYOUT(offsetof(KivoJointStateFrame, joints_len) == 64, "KivoJointStateFrame.joints_len");
KIVO_LAYOUT(sizeof(KivoTactileGloveFrame) == 32, "KivoTactileGloveFrame size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTactileGloveFrame) == 8, "KivoTactileGloveFrame alignment");
KIVO_LAYOUT(offsetof(KivoTactileGloveFrame, handedness) == 0, "KivoTactileGloveFrame.handedness");
KIVO_LAYOUT(offsetof(KivoTactileGloveFrame, sequence) == 4, "KivoTactileGloveFrame.sequence");
KIVO_LAYOUT(offsetof(KivoTactileGloveFrame, timestamp_ms) == 8, "KivoTactileGloveFrame.timestamp_ms");
KIVO_LAYOUT(offsetof(KivoTactileGloveFrame, pressure) == 16, "KivoTactileGloveFrame.pressure");
KIVO_LAYOUT(offsetof(KivoTactileGloveFrame, pressure_len) == 24, "KivoTactileGloveFrame.pressure_len");
KIVO_LAYOUT(sizeof(KivoTactileGloveStatus) == 8, "KivoTactileGloveStatus size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTactileGloveStatus) == 4, "KivoTactileGloveStatus alignment");
KIVO_LAYOUT(offsetof(KivoTactileGloveStatus, state) == 0, "KivoTactileGloveStatus.state");
KIVO_LAYOUT(offsetof(KivoTactileGloveStatus, last_frame_age_ms) == 4, "KivoTactileGloveStatus.last_frame_age_ms");
KIVO_LAYOUT(sizeof(KivoFingertipSensorData) == 72, "KivoFingertipSensorData size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoFingertipSensorData) == 8, "KivoFingertipSensorData alignment");
KIVO_LAYOUT(offsetof(KivoFingertipSensorData, header) == 0, "KivoFingertipSensorData.header");
KIVO_LAYOUT(offsetof(KivoFingertipSensorData, info_digest) == 48, "KivoFingertipSensorData.info_digest");
KIVO_LAYOUT(offsetof(KivoFingertipSensorData, data) == 56, "KivoFingertipSensorData.data");
KIVO_LAYOUT(offsetof(KivoFingertipSensorData, data_len) == 64, "KivoFingertipSensorData.data_len");
KIVO_LAYOUT(sizeof(KivoJointDiagnosticsFrame) == 136, "KivoJointDiagnosticsFrame size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoJointDiagnosticsFrame) == 8, "KivoJointDiagnosticsFrame alignment");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsFrame, header) == 0, "KivoJointDiagnosticsFrame.header");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsFrame, num_joints) == 48, "KivoJointDiagnosticsFrame.num_joints");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsFrame, joints) == 56, "KivoJointDiagnosticsFrame.joints");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsFrame, joints_len) == 64, "KivoJointDiagnosticsFrame.joints_len");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsFrame, comm) == 72, "KivoJointDiagnosticsFrame.comm");
KIVO_LAYOUT(sizeof(KivoTopicInfo) == 16, "KivoTopicInfo size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTopicInfo) == 8, "KivoTopicInfo alignment");
KIVO_LAYOUT(offsetof(KivoTopicInfo, path) == 0, "KivoTopicInfo.path");
KIVO_LAYOUT(offsetof(KivoTopicInfo, is_global) == 8, "KivoTopicInfo.is_global");

/* Records filled by getters. */
KIVO_LAYOUT(sizeof(KivoHwVersion) == 3, "KivoHwVersion size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoHwVersion) == 1, "KivoHwVersion alignment");
KIVO_LAYOUT(offsetof(KivoHwVersion, major) == 0, "KivoHwVersion.major");
KIVO_LAYOUT(offsetof(KivoHwVersion, minor) == 1, "KivoHwVersion.minor");
KIVO_LAYOUT(offsetof(KivoHwVersion, patch) == 2, "KivoHwVersion.patch");
KIVO_LAYOUT(sizeof(KivoTimeSyncResult) == 24, "KivoTimeSyncResult size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTimeSyncResult) == 8, "KivoTimeSyncResult alignment");
KIVO_LAYOUT(offsetof(KivoTimeSyncResult, offset_us) == 0, "KivoTimeSyncResult.offset_us");
KIVO_LAYOUT(offsetof(KivoTimeSyncResult, rtt_us) == 8, "KivoTimeSyncResult.rtt_us");
KIVO_LAYOUT(offsetof(KivoTimeSyncResult, host_time_us) == 16, "KivoTimeSyncResult.host_time_us");

/* Users family. */
KIVO_LAYOUT(sizeof(KivoUserInfo) == 56, "KivoUserInfo size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoUserInfo) == 8, "KivoUserInfo alignment");
KIVO_LAYOUT(offsetof(KivoUserInfo, user_id) == 0, "KivoUserInfo.user_id");
KIVO_LAYOUT(offsetof(KivoUserInfo, display_name) == 8, "KivoUserInfo.display_name");
KIVO_LAYOUT(offsetof(KivoUserInfo, description) == 16, "KivoUserInfo.description");
KIVO_LAYOUT(offsetof(KivoUserInfo, external_id) == 24, "KivoUserInfo.external_id");
KIVO_LAYOUT(offsetof(KivoUserInfo, is_default) == 32, "KivoUserInfo.is_default");
KIVO_LAYOUT(offsetof(KivoUserInfo, created_at) == 40, "KivoUserInfo.created_at");
KIVO_LAYOUT(offsetof(KivoUserInfo, updated_at) == 48, "KivoUserInfo.updated_at");
KIVO_LAYOUT(sizeof(KivoUserUpdate) == 32, "KivoUserUpdate size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoUserUpdate) == 8, "KivoUserUpdate alignment");
KIVO_LAYOUT(offsetof(KivoUserUpdate, display_name) == 0, "KivoUserUpdate.display_name");
KIVO_LAYOUT(offsetof(KivoUserUpdate, description) == 8, "KivoUserUpdate.description");
KIVO_LAYOUT(offsetof(KivoUserUpdate, external_id) == 16, "KivoUserUpdate.external_id");
KIVO_LAYOUT(offsetof(KivoUserUpdate, clear_description) == 24, "KivoUserUpdate.clear_description");
KIVO_LAYOUT(offsetof(KivoUserUpdate, clear_external_id) == 25, "KivoUserUpdate.clear_external_id");
