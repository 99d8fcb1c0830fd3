/* The C records of the public header: size, alignment and the offset of
 * every member, as hosts in any language lay them out. Compiled as strict C11
 * and, through layout_cxx.cpp, as C++20. */
#include <stddef.h>

#include "kivo_sdk_c.h"

#ifdef __cplusplus
/* Pins the binary layout of the public records at compile time, so it generates no code and has
   nothing to run. Two macros hide the difference between C and C++ spelling, and the rest is a
   flat list of assertions, mostly grouped by record: size, often alignment, then offsets. A
   condition that fails stops the build with the member's name as its message. A change in the
   header that moves a member therefore has to be matched here, and in every host that lays the
   records out by hand. */
#define KIVO_LAYOUT(cond, what) static_assert(cond, what)
/* alignof is a C++ keyword, while C11 spells the operator _Alignof. The macro lets the same
   assertions compile in both languages and so proves that both see one layout. */
#define KIVO_ALIGNOF(type) alignof(type)
#else
#define KIVO_LAYOUT(cond, what) _Static_assert(cond, what)
#define KIVO_ALIGNOF(type) _Alignof(type)
#endif

/* Offsets in this record are packed tightly: code takes bytes 0 and 1, is_test byte 2, and name
   starts at the odd offset 3. That works because the texts are stored in the record as bytes and
   need no alignment. */
KIVO_LAYOUT(sizeof(KivoErrorInfo) == 852, "KivoErrorInfo size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoErrorInfo) == 2, "KivoErrorInfo alignment");
KIVO_LAYOUT(offsetof(KivoErrorInfo, code) == 0, "KivoErrorInfo.code");
KIVO_LAYOUT(offsetof(KivoErrorInfo, is_test) == 2, "KivoErrorInfo.is_test");
KIVO_LAYOUT(offsetof(KivoErrorInfo, name) == 3, "KivoErrorInfo.name");
/* The distance between neighbours gives the room for each text: name has 67 - 3 = 64 bytes,
   severity 91 - 67 = 24, clear_policy 115 - 91 = 24, desc 275 - 115 = 160 and cause 595 - 275 =
   320. */
KIVO_LAYOUT(offsetof(KivoErrorInfo, severity) == 67, "KivoErrorInfo.severity");
KIVO_LAYOUT(offsetof(KivoErrorInfo, clear_policy) == 91, "KivoErrorInfo.clear_policy");
KIVO_LAYOUT(offsetof(KivoErrorInfo, desc) == 115, "KivoErrorInfo.desc");
KIVO_LAYOUT(offsetof(KivoErrorInfo, cause) == 275, "KivoErrorInfo.cause");
/* From 595 to the end at 852 there are 257 bytes. This includes any tail padding, since the size
   has to be a multiple of the alignment of 2. */
KIVO_LAYOUT(offsetof(KivoErrorInfo, resolution) == 595, "KivoErrorInfo.resolution");

/* The record is two 8-byte slots. kind is followed by padding or unused room up to offset 8, where
   value starts; a host that packs the two members together would read value from the wrong place. */
KIVO_LAYOUT(sizeof(KivoConnectTarget) == 16, "KivoConnectTarget size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoConnectTarget) == 8, "KivoConnectTarget alignment");
KIVO_LAYOUT(offsetof(KivoConnectTarget, kind) == 0, "KivoConnectTarget.kind");
KIVO_LAYOUT(offsetof(KivoConnectTarget, value) == 8, "KivoConnectTarget.value");

/* Three members are followed by a gap or by tail padding. The size of 32 is a multiple of the
   alignment of 8, so an array of these records keeps its 8-byte members aligned. */
KIVO_LAYOUT(sizeof(KivoConnectOptions) == 32, "KivoConnectOptions size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoConnectOptions) == 8, "KivoConnectOptions alignment");
KIVO_LAYOUT(offsetof(KivoConnectOptions, request_timeout_ms) == 0, "KivoConnectOptions.request_timeout_ms");
KIVO_LAYOUT(offsetof(KivoConnectOptions, request_retries) == 4, "KivoConnectOptions.request_retries");
/* The flag sits at 8 and the next member at 16, not at 9: the interval needs an 8-byte boundary,
   and the bytes in between carry no member. */
KIVO_LAYOUT(offsetof(KivoConnectOptions, enable_bridge) == 8, "KivoConnectOptions.enable_bridge");
KIVO_LAYOUT(offsetof(KivoConnectOptions, auto_time_sync_interval_ms) == 16,
            "KivoConnectOptions.auto_time_sync_interval_ms");
/* A one-byte flag at 24 ends at 25, and the size is rounded up from there to 32. */
KIVO_LAYOUT(offsetof(KivoConnectOptions, auto_time_sync) == 24, "KivoConnectOptions.auto_time_sync");
/* The C standard leaves the size of bool to the implementation. The flags in these records are
   read by other languages as single bytes, so this is checked on its own. */
KIVO_LAYOUT(sizeof(bool) == 1, "bool is one byte");

/* With an alignment of 1 there is no padding, and the size is the plain sum of the parts: 64 + 32
   + 1 + 1 + 64 = 162. */
KIVO_LAYOUT(sizeof(KivoDiscoveredDevice) == 162, "KivoDiscoveredDevice size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoDiscoveredDevice) == 1, "KivoDiscoveredDevice alignment");
KIVO_LAYOUT(offsetof(KivoDiscoveredDevice, serial_number) == 0, "KivoDiscoveredDevice.serial_number");
KIVO_LAYOUT(offsetof(KivoDiscoveredDevice, model_name) == 64, "KivoDiscoveredDevice.model_name");
KIVO_LAYOUT(offsetof(KivoDiscoveredDevice, model) == 96, "KivoDiscoveredDevice.model");
KIVO_LAYOUT(offsetof(KivoDiscoveredDevice, transport) == 97, "KivoDiscoveredDevice.transport");
/* The address begins at the even but otherwise unaligned offset 98 and has the remaining 162 - 98
   = 64 bytes. */
KIVO_LAYOUT(offsetof(KivoDiscoveredDevice, address) == 98, "KivoDiscoveredDevice.address");

/* Two one-byte flags after an 8-byte slot end at 10, and alignment 8 rounds the size up to 16.
   Arrays of this record therefore advance 16 bytes per entry. */
KIVO_LAYOUT(sizeof(KivoParamInfo) == 16, "KivoParamInfo size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoParamInfo) == 8, "KivoParamInfo alignment");
KIVO_LAYOUT(offsetof(KivoParamInfo, path) == 0, "KivoParamInfo.path");
KIVO_LAYOUT(offsetof(KivoParamInfo, readable) == 8, "KivoParamInfo.readable");
KIVO_LAYOUT(offsetof(KivoParamInfo, writable) == 9, "KivoParamInfo.writable");

/* Records of typed subscriptions, their array elements and topic lists. */
KIVO_LAYOUT(sizeof(KivoFrameHeader) == 48, "KivoFrameHeader size");
/* This header opens most of the message records below, always at offset 0. Its size of 48 is why
   their first own member starts at 48, so growing the header would shift all of them. */
KIVO_LAYOUT(KIVO_ALIGNOF(KivoFrameHeader) == 8, "KivoFrameHeader alignment");
KIVO_LAYOUT(offsetof(KivoFrameHeader, seq) == 0, "KivoFrameHeader.seq");
KIVO_LAYOUT(offsetof(KivoFrameHeader, timestamp_us) == 8, "KivoFrameHeader.timestamp_us");
/* The frame id has the rest of the header, 48 - 16 = 32 bytes, stored in place and not behind a
   pointer. */
KIVO_LAYOUT(offsetof(KivoFrameHeader, frame_id) == 16, "KivoFrameHeader.frame_id");
/* A 32-byte name followed by two 4-byte slots: 32 + 4 + 4 = 40. Entry n of an array starts at
   40*n, so the type of entry 2 is at 80 + 36 = 116. */
KIVO_LAYOUT(sizeof(KivoPointField) == 40, "KivoPointField size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoPointField) == 4, "KivoPointField alignment");
KIVO_LAYOUT(offsetof(KivoPointField, name) == 0, "KivoPointField.name");
KIVO_LAYOUT(offsetof(KivoPointField, offset) == 32, "KivoPointField.offset");
KIVO_LAYOUT(offsetof(KivoPointField, type) == 36, "KivoPointField.type");
/* After a 32-byte name come 12 bytes of position, 16 of orientation and 4 of confidence: 32 + 12 +
   16 + 4 = 64. The alignment of 4 means there are no 8-byte members here. */
KIVO_LAYOUT(sizeof(KivoSkeletonJoint) == 64, "KivoSkeletonJoint size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoSkeletonJoint) == 4, "KivoSkeletonJoint alignment");
KIVO_LAYOUT(offsetof(KivoSkeletonJoint, name) == 0, "KivoSkeletonJoint.name");
KIVO_LAYOUT(offsetof(KivoSkeletonJoint, position) == 32, "KivoSkeletonJoint.position");
KIVO_LAYOUT(offsetof(KivoSkeletonJoint, orientation) == 44, "KivoSkeletonJoint.orientation");
KIVO_LAYOUT(offsetof(KivoSkeletonJoint, confidence) == 60, "KivoSkeletonJoint.confidence");
/* The same arrangement as the tail of KivoSkeletonJoint, without the name: its offsets 32, 44 and
   60 become 0, 12 and 28. */
KIVO_LAYOUT(sizeof(KivoEmfPose) == 32, "KivoEmfPose size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoEmfPose) == 4, "KivoEmfPose alignment");
KIVO_LAYOUT(offsetof(KivoEmfPose, position) == 0, "KivoEmfPose.position");
KIVO_LAYOUT(offsetof(KivoEmfPose, orientation) == 12, "KivoEmfPose.orientation");
KIVO_LAYOUT(offsetof(KivoEmfPose, confidence) == 28, "KivoEmfPose.confidence");
/* Numerically identical to KivoEmfPose, yet checked separately because the two are distinct types
   and could change independently. */
KIVO_LAYOUT(sizeof(KivoFingertipPose) == 32, "KivoFingertipPose size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoFingertipPose) == 4, "KivoFingertipPose alignment");
KIVO_LAYOUT(offsetof(KivoFingertipPose, position) == 0, "KivoFingertipPose.position");
KIVO_LAYOUT(offsetof(KivoFingertipPose, orientation) == 12, "KivoFingertipPose.orientation");
KIVO_LAYOUT(offsetof(KivoFingertipPose, confidence) == 28, "KivoFingertipPose.confidence");
/* The timestamp raises the alignment to 8. The two frame ids have 32 bytes each, at 8 to 40 and 40
   to 72. */
KIVO_LAYOUT(sizeof(KivoFrameTransform) == 104, "KivoFrameTransform size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoFrameTransform) == 8, "KivoFrameTransform alignment");
KIVO_LAYOUT(offsetof(KivoFrameTransform, timestamp_us) == 0, "KivoFrameTransform.timestamp_us");
KIVO_LAYOUT(offsetof(KivoFrameTransform, parent_frame_id) == 8, "KivoFrameTransform.parent_frame_id");
KIVO_LAYOUT(offsetof(KivoFrameTransform, child_frame_id) == 40, "KivoFrameTransform.child_frame_id");
KIVO_LAYOUT(offsetof(KivoFrameTransform, translation) == 72, "KivoFrameTransform.translation");
/* Translation covers 72 to 84. A rotation of four 4-byte values would end at 100, which is not a
   multiple of 8, so the size becomes 104. */
KIVO_LAYOUT(offsetof(KivoFrameTransform, rotation) == 84, "KivoFrameTransform.rotation");
/* The angles have 40 bytes ahead of the confidence. Alignment 8 also fixes the step between array
   elements at 48 bytes, whatever the confidence needs by itself. */
KIVO_LAYOUT(sizeof(KivoFingerJointAngles) == 48, "KivoFingerJointAngles size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoFingerJointAngles) == 8, "KivoFingerJointAngles alignment");
KIVO_LAYOUT(offsetof(KivoFingerJointAngles, angles) == 0, "KivoFingerJointAngles.angles");
KIVO_LAYOUT(offsetof(KivoFingerJointAngles, confidence) == 40, "KivoFingerJointAngles.confidence");
/* Four 4-byte slots without padding. Entry n starts at 16*n, so the velocity of entry 3 is at 48 +
   8 = 56. */
KIVO_LAYOUT(sizeof(KivoJointStateEntry) == 16, "KivoJointStateEntry size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoJointStateEntry) == 4, "KivoJointStateEntry alignment");
KIVO_LAYOUT(offsetof(KivoJointStateEntry, nid) == 0, "KivoJointStateEntry.nid");
KIVO_LAYOUT(offsetof(KivoJointStateEntry, position) == 4, "KivoJointStateEntry.position");
KIVO_LAYOUT(offsetof(KivoJointStateEntry, velocity) == 8, "KivoJointStateEntry.velocity");
KIVO_LAYOUT(offsetof(KivoJointStateEntry, effort) == 12, "KivoJointStateEntry.effort");
/* Seven 4-byte slots, 28 bytes in all. As the alignment is 4, this is a valid array step and must
   not be rounded up to 32 by a host. */
KIVO_LAYOUT(sizeof(KivoJointDiagnosticsEntry) == 28, "KivoJointDiagnosticsEntry size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoJointDiagnosticsEntry) == 4, "KivoJointDiagnosticsEntry alignment");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, nid) == 0, "KivoJointDiagnosticsEntry.nid");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, status_word) == 4, "KivoJointDiagnosticsEntry.status_word");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, current) == 8, "KivoJointDiagnosticsEntry.current");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, vbus_v_fb) == 12, "KivoJointDiagnosticsEntry.vbus_v_fb");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, mcu_temp_c_fb) == 16, "KivoJointDiagnosticsEntry.mcu_temp_c_fb");
/* Two members share one 4-byte slot: the error code at 20 and the response rate at 22. Both fit in
   two bytes, and the timeout total follows on the next boundary at 24. */
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, error_code_current) == 20,
            "KivoJointDiagnosticsEntry.error_code_current");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, comm_response_rate_pct) == 22,
            "KivoJointDiagnosticsEntry.comm_response_rate_pct");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsEntry, comm_timeout_total) == 24,
            "KivoJointDiagnosticsEntry.comm_timeout_total");
/* Counters of different widths are mixed here, so the offsets don't grow by a fixed step. Reading
   them all as 4-byte values would go wrong from the second member on, which sits at 2. */
KIVO_LAYOUT(sizeof(ZuveZave2CommSummary) == 60, "ZuveZave2CommSummary size");
KIVO_LAYOUT(KIVO_ALIGNOF(ZuveZave2CommSummary) == 4, "ZuveZave2CommSummary alignment");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, age_ms) == 0, "ZuveZave2CommSummary.age_ms");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, tactile_online_mask) == 2, "ZuveZave2CommSummary.tactile_online_mask");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, e2e_received) == 4, "ZuveZave2CommSummary.e2e_received");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, e2e_lost) == 8, "ZuveZave2CommSummary.e2e_lost");
/* The reorder and duplicate counters have two bytes each, at 12 and 14, while the received and
   lost counters before them have four. */
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, e2e_reordered) == 12, "ZuveZave2CommSummary.e2e_reordered");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, e2e_duplicates) == 14, "ZuveZave2CommSummary.e2e_duplicates");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, e2e_window_loss_x100) == 16, "ZuveZave2CommSummary.e2e_window_loss_x100");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, rpc_total) == 20, "ZuveZave2CommSummary.rpc_total");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, rpc_retries) == 24, "ZuveZave2CommSummary.rpc_retries");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, rpc_timeouts) == 26, "ZuveZave2CommSummary.rpc_timeouts");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, comm_get_failures) == 28, "ZuveZave2CommSummary.comm_get_failures");
/* Six bytes, from 30 up to 36, hold this member and any padding after it. */
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, tactile_response_rate_pct) == 30,
            "ZuveZave2CommSummary.tactile_response_rate_pct");
/* Here the room is 56 - 36 = 20 bytes, followed by one last 4-byte slot, which ends the record at
   60. */
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, tactile_timeout_total) == 36, "ZuveZave2CommSummary.tactile_timeout_total");
KIVO_LAYOUT(offsetof(ZuveZave2CommSummary, sdk_dropped) == 56, "ZuveZave2CommSummary.sdk_dropped");
/* The parts add up with no gaps: 48 for the header, 32 + 72 for orientation and its covariance,
   then 24 + 72 for angular velocity and again for linear acceleration, which makes 344. */
KIVO_LAYOUT(sizeof(KivoImuData) == 344, "KivoImuData size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoImuData) == 8, "KivoImuData alignment");
KIVO_LAYOUT(offsetof(KivoImuData, header) == 0, "KivoImuData.header");
KIVO_LAYOUT(offsetof(KivoImuData, orientation) == 48, "KivoImuData.orientation");
/* Each covariance block spans 72 bytes, which is room for nine 8-byte values. Here that is 80 to
   152, and the next block starts right behind it. */
KIVO_LAYOUT(offsetof(KivoImuData, orientation_covariance) == 80, "KivoImuData.orientation_covariance");
KIVO_LAYOUT(offsetof(KivoImuData, angular_velocity) == 152, "KivoImuData.angular_velocity");
KIVO_LAYOUT(offsetof(KivoImuData, angular_velocity_covariance) == 176, "KivoImuData.angular_velocity_covariance");
KIVO_LAYOUT(offsetof(KivoImuData, linear_acceleration) == 248, "KivoImuData.linear_acceleration");
KIVO_LAYOUT(offsetof(KivoImuData, linear_acceleration_covariance) == 272, "KivoImuData.linear_acceleration_covariance");
/* This record carries two frame ids: the one inside the header, at offset 16, and its own at 48.
   The latter has 64 bytes, twice as many as the one in the header. */
KIVO_LAYOUT(sizeof(KivoPointCloud) == 152, "KivoPointCloud size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoPointCloud) == 8, "KivoPointCloud alignment");
KIVO_LAYOUT(offsetof(KivoPointCloud, header) == 0, "KivoPointCloud.header");
KIVO_LAYOUT(offsetof(KivoPointCloud, frame_id) == 48, "KivoPointCloud.frame_id");
/* The stride sits at 112 in an 8-byte slot, which puts the first of the following members on the
   8-byte boundary at 120. */
KIVO_LAYOUT(offsetof(KivoPointCloud, point_stride) == 112, "KivoPointCloud.point_stride");
/* From here on the record holds address and length pairs of 16 bytes: fields at 120 and 128, data
   at 136 and 144. The arrays lie outside the record, so copying its 152 bytes does not copy them. */
KIVO_LAYOUT(offsetof(KivoPointCloud, fields) == 120, "KivoPointCloud.fields");
KIVO_LAYOUT(offsetof(KivoPointCloud, fields_len) == 128, "KivoPointCloud.fields_len");
KIVO_LAYOUT(offsetof(KivoPointCloud, data) == 136, "KivoPointCloud.data");
KIVO_LAYOUT(offsetof(KivoPointCloud, data_len) == 144, "KivoPointCloud.data_len");
/* The common shape of the variable-length messages: a 48-byte header, then an 8-byte slot for the
   elements and one for their number, 64 bytes in total. */
KIVO_LAYOUT(sizeof(ZuveZaveSkeleton) == 64, "ZuveZaveSkeleton size");
KIVO_LAYOUT(KIVO_ALIGNOF(ZuveZaveSkeleton) == 8, "ZuveZaveSkeleton alignment");
KIVO_LAYOUT(offsetof(ZuveZaveSkeleton, header) == 0, "ZuveZaveSkeleton.header");
KIVO_LAYOUT(offsetof(ZuveZaveSkeleton, joints) == 48, "ZuveZaveSkeleton.joints");
KIVO_LAYOUT(offsetof(ZuveZaveSkeleton, joints_len) == 56, "ZuveZaveSkeleton.joints_len");
/* Same shape and numbers as the skeleton message, so only the type tells them apart; a callback
   cast to the wrong record would still find a length at 56. */
KIVO_LAYOUT(sizeof(KivoTactileFrame) == 64, "KivoTactileFrame size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTactileFrame) == 8, "KivoTactileFrame alignment");
KIVO_LAYOUT(offsetof(KivoTactileFrame, header) == 0, "KivoTactileFrame.header");
KIVO_LAYOUT(offsetof(KivoTactileFrame, data) == 48, "KivoTactileFrame.data");
KIVO_LAYOUT(offsetof(KivoTactileFrame, data_len) == 56, "KivoTactileFrame.data_len");
/* Six zones of 16 bytes each follow the header: 48 + 6*16 = 144. Each zone has its own length, so
   zones may differ in size. */
KIVO_LAYOUT(sizeof(KivoTactileZones) == 144, "KivoTactileZones size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTactileZones) == 8, "KivoTactileZones alignment");
KIVO_LAYOUT(offsetof(KivoTactileZones, header) == 0, "KivoTactileZones.header");
KIVO_LAYOUT(offsetof(KivoTactileZones, palm) == 48, "KivoTactileZones.palm");
KIVO_LAYOUT(offsetof(KivoTactileZones, palm_len) == 56, "KivoTactileZones.palm_len");
KIVO_LAYOUT(offsetof(KivoTactileZones, thumb) == 64, "KivoTactileZones.thumb");
KIVO_LAYOUT(offsetof(KivoTactileZones, thumb_len) == 72, "KivoTactileZones.thumb_len");
/* Zone k starts at 48 + 16*k. The index zone is k=2, so its data is at 80 and its length at 88;
   pinky, k=5, starts at 128. */
KIVO_LAYOUT(offsetof(KivoTactileZones, index) == 80, "KivoTactileZones.index");
KIVO_LAYOUT(offsetof(KivoTactileZones, index_len) == 88, "KivoTactileZones.index_len");
KIVO_LAYOUT(offsetof(KivoTactileZones, middle) == 96, "KivoTactileZones.middle");
KIVO_LAYOUT(offsetof(KivoTactileZones, middle_len) == 104, "KivoTactileZones.middle_len");
KIVO_LAYOUT(offsetof(KivoTactileZones, ring) == 112, "KivoTactileZones.ring");
KIVO_LAYOUT(offsetof(KivoTactileZones, ring_len) == 120, "KivoTactileZones.ring_len");
KIVO_LAYOUT(offsetof(KivoTactileZones, pinky) == 128, "KivoTactileZones.pinky");
KIVO_LAYOUT(offsetof(KivoTactileZones, pinky_len) == 136, "KivoTactileZones.pinky_len");
/* Header plus one pair again. The length sits at 56, right before the end of the record. */
KIVO_LAYOUT(sizeof(KivoEmfPoseArray) == 64, "KivoEmfPoseArray size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoEmfPoseArray) == 8, "KivoEmfPoseArray alignment");
KIVO_LAYOUT(offsetof(KivoEmfPoseArray, header) == 0, "KivoEmfPoseArray.header");
KIVO_LAYOUT(offsetof(KivoEmfPoseArray, poses) == 48, "KivoEmfPoseArray.poses");
KIVO_LAYOUT(offsetof(KivoEmfPoseArray, poses_len) == 56, "KivoEmfPoseArray.poses_len");
/* Same 64-byte shape as KivoTactileFrame, with data at 48 and its length at 56. */
KIVO_LAYOUT(sizeof(KivoTactileBinary) == 64, "KivoTactileBinary size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTactileBinary) == 8, "KivoTactileBinary alignment");
KIVO_LAYOUT(offsetof(KivoTactileBinary, header) == 0, "KivoTactileBinary.header");
KIVO_LAYOUT(offsetof(KivoTactileBinary, data) == 48, "KivoTactileBinary.data");
KIVO_LAYOUT(offsetof(KivoTactileBinary, data_len) == 56, "KivoTactileBinary.data_len");
/* The array member has the same name and place as in KivoEmfPoseArray, which lets hosts share the
   code that reads the pair, though the element types are separate. */
KIVO_LAYOUT(sizeof(KivoFingertipPoses) == 64, "KivoFingertipPoses size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoFingertipPoses) == 8, "KivoFingertipPoses alignment");
KIVO_LAYOUT(offsetof(KivoFingertipPoses, header) == 0, "KivoFingertipPoses.header");
KIVO_LAYOUT(offsetof(KivoFingertipPoses, poses) == 48, "KivoFingertipPoses.poses");
KIVO_LAYOUT(offsetof(KivoFingertipPoses, poses_len) == 56, "KivoFingertipPoses.poses_len");
/* The only list message in this run without a common header: the pair starts at 0. Code that skips
   48 bytes to find the array would read past this 16-byte record. */
KIVO_LAYOUT(sizeof(KivoFrameTransforms) == 16, "KivoFrameTransforms size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoFrameTransforms) == 8, "KivoFrameTransforms alignment");
KIVO_LAYOUT(offsetof(KivoFrameTransforms, transforms) == 0, "KivoFrameTransforms.transforms");
KIVO_LAYOUT(offsetof(KivoFrameTransforms, transforms_len) == 8, "KivoFrameTransforms.transforms_len");
/* Back to the shape with a header, so the data is at 48 again and not at 0 as in the record
   before. */
KIVO_LAYOUT(sizeof(KivoTactileResidual) == 64, "KivoTactileResidual size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTactileResidual) == 8, "KivoTactileResidual alignment");
KIVO_LAYOUT(offsetof(KivoTactileResidual, header) == 0, "KivoTactileResidual.header");
KIVO_LAYOUT(offsetof(KivoTactileResidual, data) == 48, "KivoTactileResidual.data");
KIVO_LAYOUT(offsetof(KivoTactileResidual, data_len) == 56, "KivoTactileResidual.data_len");
/* The number of fingers is carried in fingers_len at 56, not fixed by the record, whose size stays
   at 64. */
KIVO_LAYOUT(sizeof(ZuveZaveJointAngles) == 64, "ZuveZaveJointAngles size");
KIVO_LAYOUT(KIVO_ALIGNOF(ZuveZaveJointAngles) == 8, "ZuveZaveJointAngles alignment");
KIVO_LAYOUT(offsetof(ZuveZaveJointAngles, header) == 0, "ZuveZaveJointAngles.header");
KIVO_LAYOUT(offsetof(ZuveZaveJointAngles, fingers) == 48, "ZuveZaveJointAngles.fingers");
KIVO_LAYOUT(offsetof(ZuveZaveJointAngles, fingers_len) == 56, "ZuveZaveJointAngles.fingers_len");
/* Three pairs follow the header, 48 + 3*16 = 96. Position, velocity and effort are separate arrays
   with a length each, so a reader has to check each length and not only the first. */
KIVO_LAYOUT(sizeof(ZuveZaveJointStates) == 96, "ZuveZaveJointStates size");
KIVO_LAYOUT(KIVO_ALIGNOF(ZuveZaveJointStates) == 8, "ZuveZaveJointStates alignment");
KIVO_LAYOUT(offsetof(ZuveZaveJointStates, header) == 0, "ZuveZaveJointStates.header");
KIVO_LAYOUT(offsetof(ZuveZaveJointStates, position) == 48, "ZuveZaveJointStates.position");
KIVO_LAYOUT(offsetof(ZuveZaveJointStates, position_len) == 56, "ZuveZaveJointStates.position_len");
KIVO_LAYOUT(offsetof(ZuveZaveJointStates, velocity) == 64, "ZuveZaveJointStates.velocity");
KIVO_LAYOUT(offsetof(ZuveZaveJointStates, velocity_len) == 72, "ZuveZaveJointStates.velocity_len");
KIVO_LAYOUT(offsetof(ZuveZaveJointStates, effort) == 80, "ZuveZaveJointStates.effort");
KIVO_LAYOUT(offsetof(ZuveZaveJointStates, effort_len) == 88, "ZuveZaveJointStates.effort_len");
/* Unlike ZuveZaveJointStates, this message has one array of joints instead of three parallel ones. */
KIVO_LAYOUT(sizeof(KivoJointStateFrame) == 72, "KivoJointStateFrame size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoJointStateFrame) == 8, "KivoJointStateFrame alignment");
KIVO_LAYOUT(offsetof(KivoJointStateFrame, header) == 0, "KivoJointStateFrame.header");
/* num_joints and joints_len are separate members at 48 and 64. The first one pushes the array from
   the usual 48 to 56. */
KIVO_LAYOUT(offsetof(KivoJointStateFrame, num_joints) == 48, "KivoJointStateFrame.num_joints");
KIVO_LAYOUT(offsetof(KivoJointStateFrame, joints) == 56, "KivoJointStateFrame.joints");
KIVO_LAYOUT(offsetof(KivoJointStateFrame, joints_len) == 64, "KivoJointStateFrame.joints_len");
/* No common header here: the message has its own sequence at 4 and its own timestamp at 8, in 32
   bytes overall. The timestamp member is named in milliseconds, while the common header's is in
   microseconds. */
KIVO_LAYOUT(sizeof(KivoTactileGloveFrame) == 32, "KivoTactileGloveFrame size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTactileGloveFrame) == 8, "KivoTactileGloveFrame alignment");
KIVO_LAYOUT(offsetof(KivoTactileGloveFrame, handedness) == 0, "KivoTactileGloveFrame.handedness");
KIVO_LAYOUT(offsetof(KivoTactileGloveFrame, sequence) == 4, "KivoTactileGloveFrame.sequence");
KIVO_LAYOUT(offsetof(KivoTactileGloveFrame, timestamp_ms) == 8, "KivoTactileGloveFrame.timestamp_ms");
KIVO_LAYOUT(offsetof(KivoTactileGloveFrame, pressure) == 16, "KivoTactileGloveFrame.pressure");
KIVO_LAYOUT(offsetof(KivoTactileGloveFrame, pressure_len) == 24, "KivoTactileGloveFrame.pressure_len");
/* Two 4-byte slots. The state may be narrower than its slot, but the age always starts at 4. */
KIVO_LAYOUT(sizeof(KivoTactileGloveStatus) == 8, "KivoTactileGloveStatus size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTactileGloveStatus) == 4, "KivoTactileGloveStatus alignment");
KIVO_LAYOUT(offsetof(KivoTactileGloveStatus, state) == 0, "KivoTactileGloveStatus.state");
KIVO_LAYOUT(offsetof(KivoTactileGloveStatus, last_frame_age_ms) == 4, "KivoTactileGloveStatus.last_frame_age_ms");
/* One extra member, the digest at 48, moves the data pair to 56 and 64 and makes the record 8
   bytes longer than the plain 64-byte messages. */
KIVO_LAYOUT(sizeof(KivoFingertipSensorData) == 72, "KivoFingertipSensorData size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoFingertipSensorData) == 8, "KivoFingertipSensorData alignment");
KIVO_LAYOUT(offsetof(KivoFingertipSensorData, header) == 0, "KivoFingertipSensorData.header");
KIVO_LAYOUT(offsetof(KivoFingertipSensorData, info_digest) == 48, "KivoFingertipSensorData.info_digest");
KIVO_LAYOUT(offsetof(KivoFingertipSensorData, data) == 56, "KivoFingertipSensorData.data");
KIVO_LAYOUT(offsetof(KivoFingertipSensorData, data_len) == 64, "KivoFingertipSensorData.data_len");
/* Starts like KivoJointStateFrame up to offset 72, then adds a communication summary stored in
   place. */
KIVO_LAYOUT(sizeof(KivoJointDiagnosticsFrame) == 136, "KivoJointDiagnosticsFrame size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoJointDiagnosticsFrame) == 8, "KivoJointDiagnosticsFrame alignment");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsFrame, header) == 0, "KivoJointDiagnosticsFrame.header");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsFrame, num_joints) == 48, "KivoJointDiagnosticsFrame.num_joints");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsFrame, joints) == 56, "KivoJointDiagnosticsFrame.joints");
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsFrame, joints_len) == 64, "KivoJointDiagnosticsFrame.joints_len");
/* The room from 72 to 136 is 64 bytes. A ZuveZave2CommSummary of 60 bytes would end at 132, and
   alignment 8 rounds that up to 136. */
KIVO_LAYOUT(offsetof(KivoJointDiagnosticsFrame, comm) == 72, "KivoJointDiagnosticsFrame.comm");
/* One flag at 8 after the path slot gives 9 bytes, and the alignment of 8 makes it 16. */
KIVO_LAYOUT(sizeof(KivoTopicInfo) == 16, "KivoTopicInfo size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTopicInfo) == 8, "KivoTopicInfo alignment");
KIVO_LAYOUT(offsetof(KivoTopicInfo, path) == 0, "KivoTopicInfo.path");
KIVO_LAYOUT(offsetof(KivoTopicInfo, is_global) == 8, "KivoTopicInfo.is_global");

/* Records filled by getters. */
KIVO_LAYOUT(sizeof(KivoHwVersion) == 3, "KivoHwVersion size");
/* Three single bytes and no padding. A host that rounds small records up to 4 bytes would write
   past the end of a caller's 3-byte buffer. */
KIVO_LAYOUT(KIVO_ALIGNOF(KivoHwVersion) == 1, "KivoHwVersion alignment");
KIVO_LAYOUT(offsetof(KivoHwVersion, major) == 0, "KivoHwVersion.major");
KIVO_LAYOUT(offsetof(KivoHwVersion, minor) == 1, "KivoHwVersion.minor");
KIVO_LAYOUT(offsetof(KivoHwVersion, patch) == 2, "KivoHwVersion.patch");
/* Three 8-byte slots in a row, so the offsets are simply 0, 8 and 16, and the size of 24 has no
   room for further members. */
KIVO_LAYOUT(sizeof(KivoTimeSyncResult) == 24, "KivoTimeSyncResult size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTimeSyncResult) == 8, "KivoTimeSyncResult alignment");
KIVO_LAYOUT(offsetof(KivoTimeSyncResult, offset_us) == 0, "KivoTimeSyncResult.offset_us");
KIVO_LAYOUT(offsetof(KivoTimeSyncResult, rtt_us) == 8, "KivoTimeSyncResult.rtt_us");
KIVO_LAYOUT(offsetof(KivoTimeSyncResult, host_time_us) == 16, "KivoTimeSyncResult.host_time_us");

/* First-generation hand records. */
KIVO_LAYOUT(sizeof(KivoTactileGloveDeviceInfo) == 40, "KivoTactileGloveDeviceInfo size");
/* Alignment 1 means bytes only: 32 for the serial, then 4 each for the hardware revision and the
   firmware version, 40 in total. The record can be placed at any address. */
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTactileGloveDeviceInfo) == 1, "KivoTactileGloveDeviceInfo alignment");
KIVO_LAYOUT(offsetof(KivoTactileGloveDeviceInfo, serial) == 0, "KivoTactileGloveDeviceInfo.serial");
KIVO_LAYOUT(offsetof(KivoTactileGloveDeviceInfo, hw_revision) == 32, "KivoTactileGloveDeviceInfo.hw_revision");
KIVO_LAYOUT(offsetof(KivoTactileGloveDeviceInfo, fw_version) == 36, "KivoTactileGloveDeviceInfo.fw_version");
/* Two 8-byte counters come first, followed by 4-byte slots from 16 on. This order avoids gaps
   between the members. */
KIVO_LAYOUT(sizeof(KivoTactileGloveDiagnostics) == 32, "KivoTactileGloveDiagnostics size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTactileGloveDiagnostics) == 8, "KivoTactileGloveDiagnostics alignment");
KIVO_LAYOUT(offsetof(KivoTactileGloveDiagnostics, uptime_ms) == 0, "KivoTactileGloveDiagnostics.uptime_ms");
KIVO_LAYOUT(offsetof(KivoTactileGloveDiagnostics, frame_count) == 8, "KivoTactileGloveDiagnostics.frame_count");
KIVO_LAYOUT(offsetof(KivoTactileGloveDiagnostics, crc_err_count) == 16, "KivoTactileGloveDiagnostics.crc_err_count");
KIVO_LAYOUT(offsetof(KivoTactileGloveDiagnostics, dropout_count) == 20, "KivoTactileGloveDiagnostics.dropout_count");
/* A 4-byte counter at 24 ends at 28. The last 4 bytes are tail padding that keeps the first two
   members of the next array entry aligned. */
KIVO_LAYOUT(offsetof(KivoTactileGloveDiagnostics, usb_reset_count) == 24,
            "KivoTactileGloveDiagnostics.usb_reset_count");
/* Three 4-byte slots. At 12 bytes this matches KivoJointCommand in size and alignment, so neither
   check would notice one being used for the other. */
KIVO_LAYOUT(sizeof(ZuveZaveJointDiagnostics) == 12, "ZuveZaveJointDiagnostics size");
KIVO_LAYOUT(KIVO_ALIGNOF(ZuveZaveJointDiagnostics) == 4, "ZuveZaveJointDiagnostics alignment");
KIVO_LAYOUT(offsetof(ZuveZaveJointDiagnostics, first_value) == 0, "ZuveZaveJointDiagnostics.first_value");
KIVO_LAYOUT(offsetof(ZuveZaveJointDiagnostics, second_value) == 4, "ZuveZaveJointDiagnostics.second_value");
KIVO_LAYOUT(offsetof(ZuveZaveJointDiagnostics, diagnostic_word) == 8, "ZuveZaveJointDiagnostics.diagnostic_word");
/* Hosts pass these as arrays, one per joint. At 12 bytes each, the 20 commands used in the C test
   take 240 bytes, and the effort of command 19 is at 19*12 + 8 = 236. */
KIVO_LAYOUT(sizeof(KivoJointCommand) == 12, "KivoJointCommand size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoJointCommand) == 4, "KivoJointCommand alignment");
KIVO_LAYOUT(offsetof(KivoJointCommand, position) == 0, "KivoJointCommand.position");
KIVO_LAYOUT(offsetof(KivoJointCommand, velocity) == 4, "KivoJointCommand.velocity");
KIVO_LAYOUT(offsetof(KivoJointCommand, effort) == 8, "KivoJointCommand.effort");
/* Glove calibration records. */
/* Users family. */
KIVO_LAYOUT(sizeof(KivoUserInfo) == 56, "KivoUserInfo size");
/* The four texts fill the first 32 bytes with 8-byte slots, so the record holds addresses and not
   the characters. That is why a filled record has to go through kivo_user_info_free. */
KIVO_LAYOUT(KIVO_ALIGNOF(KivoUserInfo) == 8, "KivoUserInfo alignment");
KIVO_LAYOUT(offsetof(KivoUserInfo, user_id) == 0, "KivoUserInfo.user_id");
KIVO_LAYOUT(offsetof(KivoUserInfo, display_name) == 8, "KivoUserInfo.display_name");
KIVO_LAYOUT(offsetof(KivoUserInfo, description) == 16, "KivoUserInfo.description");
KIVO_LAYOUT(offsetof(KivoUserInfo, external_id) == 24, "KivoUserInfo.external_id");
/* A flag in an 8-byte slot: the next member is at 40, not at 33, because the time stamps need an
   8-byte boundary. */
KIVO_LAYOUT(offsetof(KivoUserInfo, is_default) == 32, "KivoUserInfo.is_default");
KIVO_LAYOUT(offsetof(KivoUserInfo, created_at) == 40, "KivoUserInfo.created_at");
KIVO_LAYOUT(offsetof(KivoUserInfo, updated_at) == 48, "KivoUserInfo.updated_at");

/* The flag at 0 is followed by a gap, as timeout_s is a floating-point value placed at 8. The
   defaults call fills both members, which saves a host from guessing either. */
KIVO_LAYOUT(sizeof(KivoGloveCalibrationOptions) == 16, "KivoGloveCalibrationOptions size");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationOptions, skip_constraints) == 0,
            "KivoGloveCalibrationOptions.skip_constraints");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationOptions, timeout_s) == 8, "KivoGloveCalibrationOptions.timeout_s");

/* Optional values are stored as a has_ flag followed by the value. The flag has to be read first,
   because the value is a plain member that exists in memory either way. */
KIVO_LAYOUT(sizeof(KivoGloveCalibrationProgress) == 184, "KivoGloveCalibrationProgress size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoGloveCalibrationProgress) == 8, "KivoGloveCalibrationProgress alignment");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, has_step_index) == 0, "KivoGloveCalibrationProgress.has_step_index");
/* With a 4-byte value the pair takes 8 bytes: flag at 0, value at 4. With an 8-byte value it takes
   16, as for step_name, whose flag is at 16 and value at 24. */
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, step_index) == 4, "KivoGloveCalibrationProgress.step_index");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, has_step_total) == 8, "KivoGloveCalibrationProgress.has_step_total");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, step_total) == 12, "KivoGloveCalibrationProgress.step_total");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, has_step_name) == 16, "KivoGloveCalibrationProgress.has_step_name");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, step_name) == 24, "KivoGloveCalibrationProgress.step_name");
/* state and progress have no has_ flag, unlike the members around them. They occupy 32 to 48,
   between two flagged groups. */
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, state) == 32, "KivoGloveCalibrationProgress.state");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, progress) == 40, "KivoGloveCalibrationProgress.progress");
/* The four hold and collect values use full 16-byte pairs: flags at 48, 64, 80 and 96, values 8
   bytes after each. */
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, has_hold_elapsed) == 48,
            "KivoGloveCalibrationProgress.has_hold_elapsed");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, hold_elapsed) == 56, "KivoGloveCalibrationProgress.hold_elapsed");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, has_hold_target) == 64,
            "KivoGloveCalibrationProgress.has_hold_target");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, hold_target) == 72, "KivoGloveCalibrationProgress.hold_target");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, has_collect_elapsed) == 80,
            "KivoGloveCalibrationProgress.has_collect_elapsed");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, collect_elapsed) == 88,
            "KivoGloveCalibrationProgress.collect_elapsed");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, has_collect_target) == 96,
            "KivoGloveCalibrationProgress.has_collect_target");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, collect_target) == 104,
            "KivoGloveCalibrationProgress.collect_target");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, has_frames_collected) == 112,
            "KivoGloveCalibrationProgress.has_frames_collected");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, frames_collected) == 116,
            "KivoGloveCalibrationProgress.frames_collected");
/* Four one-byte members stand side by side at 120 to 123: each flag is directly followed by the
   boolean it qualifies, without any gap. */
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, has_variance_ok) == 120,
            "KivoGloveCalibrationProgress.has_variance_ok");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, variance_ok) == 121, "KivoGloveCalibrationProgress.variance_ok");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, has_constraints_ok) == 122,
            "KivoGloveCalibrationProgress.has_constraints_ok");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, constraints_ok) == 123,
            "KivoGloveCalibrationProgress.constraints_ok");
/* The flag takes offset 124, right after those bytes, and its value needs the next 8-byte
   boundary, which is 128. The distance is therefore 4 here, while it is 8 for variance_target. */
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, has_variance) == 124, "KivoGloveCalibrationProgress.has_variance");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, variance) == 128, "KivoGloveCalibrationProgress.variance");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, has_variance_target) == 136,
            "KivoGloveCalibrationProgress.has_variance_target");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, variance_target) == 144,
            "KivoGloveCalibrationProgress.variance_target");
/* Two address and length pairs end the record, metrics at 152 and 160, hints at 168 and 176, which
   gives 176 + 8 = 184. */
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, metrics) == 152, "KivoGloveCalibrationProgress.metrics");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, metrics_len) == 160, "KivoGloveCalibrationProgress.metrics_len");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, hints) == 168, "KivoGloveCalibrationProgress.hints");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationProgress, hints_len) == 176, "KivoGloveCalibrationProgress.hints_len");

/* Nine optional values in 16-byte pairs make 9*16 = 144. For pair k the flag is at 16*k and the
   value at 16*k + 8; error is k=6, so 96 and 104. */
KIVO_LAYOUT(sizeof(KivoCalibrationMetric) == 144, "KivoCalibrationMetric size");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, has_label) == 0, "KivoCalibrationMetric.has_label");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, label) == 8, "KivoCalibrationMetric.label");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, has_finger) == 16, "KivoCalibrationMetric.has_finger");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, finger) == 24, "KivoCalibrationMetric.finger");
/* A metric can name a second finger, with a flag of its own, so the two finger members are
   optional independently of each other. */
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, has_finger_b) == 32, "KivoCalibrationMetric.has_finger_b");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, finger_b) == 40, "KivoCalibrationMetric.finger_b");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, has_value) == 48, "KivoCalibrationMetric.has_value");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, value) == 56, "KivoCalibrationMetric.value");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, has_min) == 64, "KivoCalibrationMetric.has_min");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, min) == 72, "KivoCalibrationMetric.min");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, has_max) == 80, "KivoCalibrationMetric.has_max");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, max) == 88, "KivoCalibrationMetric.max");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, has_error) == 96, "KivoCalibrationMetric.has_error");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, error) == 104, "KivoCalibrationMetric.error");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, has_unit) == 112, "KivoCalibrationMetric.has_unit");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, unit) == 120, "KivoCalibrationMetric.unit");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, has_hint) == 128, "KivoCalibrationMetric.has_hint");
KIVO_LAYOUT(offsetof(KivoCalibrationMetric, hint) == 136, "KivoCalibrationMetric.hint");

/* The record mixes owned arrays and texts with a nested user record, which is why it has its own
   free function instead of leaving the parts to the caller. */
KIVO_LAYOUT(sizeof(KivoGloveCalibrationResult) == 96, "KivoGloveCalibrationResult size");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationResult, poses_collected) == 0, "KivoGloveCalibrationResult.poses_collected");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationResult, frames_per_pose) == 8, "KivoGloveCalibrationResult.frames_per_pose");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationResult, frames_per_pose_len) == 16,
            "KivoGloveCalibrationResult.frames_per_pose_len");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationResult, handedness) == 24, "KivoGloveCalibrationResult.handedness");
KIVO_LAYOUT(offsetof(KivoGloveCalibrationResult, calibrated_urdf) == 32, "KivoGloveCalibrationResult.calibrated_urdf");
/* The room from 40 to the end is 56 bytes, exactly the size of KivoUserInfo checked above. A
   member added to the user record would therefore change this size too. */
KIVO_LAYOUT(offsetof(KivoGloveCalibrationResult, sdk_user) == 40, "KivoGloveCalibrationResult.sdk_user");

/* Two 8-byte slots, so an array of poses advances 16 bytes per entry: the frame count of entry 2
   is at 2*16 + 8 = 40. */
KIVO_LAYOUT(sizeof(KivoPoseFrames) == 16, "KivoPoseFrames size");
KIVO_LAYOUT(offsetof(KivoPoseFrames, pose_name) == 0, "KivoPoseFrames.pose_name");
KIVO_LAYOUT(offsetof(KivoPoseFrames, frames) == 8, "KivoPoseFrames.frames");

/* No alignment is asserted for this record, only size and offsets. The 4-byte values come first,
   at 0 and 4, then the flags, then the two 8-byte slots. */
KIVO_LAYOUT(sizeof(KivoTactileCalibrationOptions) == 32, "KivoTactileCalibrationOptions size");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationOptions, seconds_per_pose) == 0,
            "KivoTactileCalibrationOptions.seconds_per_pose");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationOptions, epochs) == 4, "KivoTactileCalibrationOptions.epochs");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationOptions, install) == 8, "KivoTactileCalibrationOptions.install");
/* has_sensitivity follows install directly at 9, and the value it qualifies is at 16. The bytes
   between 10 and 16 are padding. */
KIVO_LAYOUT(offsetof(KivoTactileCalibrationOptions, has_sensitivity) == 9,
            "KivoTactileCalibrationOptions.has_sensitivity");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationOptions, sensitivity) == 16, "KivoTactileCalibrationOptions.sensitivity");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationOptions, timeout_s) == 24, "KivoTactileCalibrationOptions.timeout_s");

/* Two callbacks, each followed by its own user data, in four 8-byte slots. A host can thus give
   the progress and the prompt callback different contexts. */
KIVO_LAYOUT(sizeof(KivoTactileCalibrationCallbacks) == 32, "KivoTactileCalibrationCallbacks size");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationCallbacks, progress) == 0, "KivoTactileCalibrationCallbacks.progress");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationCallbacks, progress_user_data) == 8,
            "KivoTactileCalibrationCallbacks.progress_user_data");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationCallbacks, prompt) == 16, "KivoTactileCalibrationCallbacks.prompt");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationCallbacks, prompt_user_data) == 24,
            "KivoTactileCalibrationCallbacks.prompt_user_data");

/* Small and large members alternate, so gaps occur in the middle: the flag at 44 is followed by an
   address at 48, and the one at 56 by a value at 64. */
KIVO_LAYOUT(sizeof(KivoTactileCalibrationSummary) == 72, "KivoTactileCalibrationSummary size");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationSummary, poses_collected) == 0,
            "KivoTactileCalibrationSummary.poses_collected");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationSummary, frames_per_pose) == 8,
            "KivoTactileCalibrationSummary.frames_per_pose");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationSummary, frames_per_pose_len) == 16,
            "KivoTactileCalibrationSummary.frames_per_pose_len");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationSummary, epochs) == 24, "KivoTactileCalibrationSummary.epochs");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationSummary, best_val_loss) == 28,
            "KivoTactileCalibrationSummary.best_val_loss");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationSummary, alive_taxels) == 32, "KivoTactileCalibrationSummary.alive_taxels");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationSummary, dead_pct) == 40, "KivoTactileCalibrationSummary.dead_pct");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationSummary, installed) == 44, "KivoTactileCalibrationSummary.installed");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationSummary, model_dir) == 48, "KivoTactileCalibrationSummary.model_dir");
/* verified_alive_taxels counts only when this flag is set. It is separate from alive_taxels at 32,
   which has no flag. */
KIVO_LAYOUT(offsetof(KivoTactileCalibrationSummary, has_verified_alive_taxels) == 56,
            "KivoTactileCalibrationSummary.has_verified_alive_taxels");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationSummary, verified_alive_taxels) == 64,
            "KivoTactileCalibrationSummary.verified_alive_taxels");

/* Only three offsets are pinned here besides the size. best_val at 52 has the last 4 bytes of the
   record, so any member added behind it would change the size of 56. */
KIVO_LAYOUT(sizeof(KivoTactileCalibrationProgress) == 56, "KivoTactileCalibrationProgress size");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationProgress, state_name) == 8, "KivoTactileCalibrationProgress.state_name");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationProgress, step_name) == 24, "KivoTactileCalibrationProgress.step_name");
KIVO_LAYOUT(offsetof(KivoTactileCalibrationProgress, best_val) == 52, "KivoTactileCalibrationProgress.best_val");
/* The warnings pair closes the record at 32 and 40. The first member checked is at 16, so what
   comes before it is held in place only by that offset. */
KIVO_LAYOUT(sizeof(KivoTactilePosePrompt) == 48, "KivoTactilePosePrompt size");
KIVO_LAYOUT(offsetof(KivoTactilePosePrompt, step_name) == 16, "KivoTactilePosePrompt.step_name");
KIVO_LAYOUT(offsetof(KivoTactilePosePrompt, warnings) == 32, "KivoTactilePosePrompt.warnings");
KIVO_LAYOUT(offsetof(KivoTactilePosePrompt, warnings_len) == 40, "KivoTactilePosePrompt.warnings_len");
/* The second-generation hand's records. */
KIVO_LAYOUT(sizeof(KivoTransferStats) == 12, "KivoTransferStats size");
/* The member before this one fills the first 4 bytes. Two 2-byte members at 8 and 10 then complete
   the 12 bytes. */
KIVO_LAYOUT(offsetof(KivoTransferStats, timeout_total) == 4, "KivoTransferStats.timeout_total");
KIVO_LAYOUT(offsetof(KivoTransferStats, tx_per_sec) == 8, "KivoTransferStats.tx_per_sec");
KIVO_LAYOUT(offsetof(KivoTransferStats, timeout_rate_pct) == 10, "KivoTransferStats.timeout_rate_pct");
KIVO_LAYOUT(sizeof(KivoNodeDiagnostics) == 24, "KivoNodeDiagnostics size");
/* online at offset 1 shows that a single byte precedes it. Two more bytes are skipped before the
   4-byte members start at 4. */
KIVO_LAYOUT(offsetof(KivoNodeDiagnostics, online) == 1, "KivoNodeDiagnostics.online");
KIVO_LAYOUT(offsetof(KivoNodeDiagnostics, ms_since_last_response) == 4, "KivoNodeDiagnostics.ms_since_last_response");
KIVO_LAYOUT(offsetof(KivoNodeDiagnostics, request_total) == 8, "KivoNodeDiagnostics.request_total");
KIVO_LAYOUT(offsetof(KivoNodeDiagnostics, response_ok_total) == 12, "KivoNodeDiagnostics.response_ok_total");
KIVO_LAYOUT(offsetof(KivoNodeDiagnostics, timeout_total) == 16, "KivoNodeDiagnostics.timeout_total");
KIVO_LAYOUT(offsetof(KivoNodeDiagnostics, response_rate_pct) == 20, "KivoNodeDiagnostics.response_rate_pct");
KIVO_LAYOUT(offsetof(KivoNodeDiagnostics, request_per_sec) == 22, "KivoNodeDiagnostics.request_per_sec");
/* The counters of one finger: scalar members up to 44, then two blocks of nested records, which
   together fill the remaining 180 bytes. */
KIVO_LAYOUT(sizeof(KivoFingerCommunicationDiagnostics) == 224, "KivoFingerCommunicationDiagnostics size");
KIVO_LAYOUT(offsetof(KivoFingerCommunicationDiagnostics, uart_hw_error_total) == 24,
            "KivoFingerCommunicationDiagnostics.uart_hw_error_total");
KIVO_LAYOUT(offsetof(KivoFingerCommunicationDiagnostics, tx_frame_per_sec) == 28,
            "KivoFingerCommunicationDiagnostics.tx_frame_per_sec");
KIVO_LAYOUT(offsetof(KivoFingerCommunicationDiagnostics, rx_frame_per_sec) == 30,
            "KivoFingerCommunicationDiagnostics.rx_frame_per_sec");
KIVO_LAYOUT(offsetof(KivoFingerCommunicationDiagnostics, tx_kbps) == 32, "KivoFingerCommunicationDiagnostics.tx_kbps");
KIVO_LAYOUT(offsetof(KivoFingerCommunicationDiagnostics, rx_kbps) == 36, "KivoFingerCommunicationDiagnostics.rx_kbps");
KIVO_LAYOUT(offsetof(KivoFingerCommunicationDiagnostics, error_per_sec) == 40,
            "KivoFingerCommunicationDiagnostics.error_per_sec");
/* The block runs from 44 to 104, which is 60 bytes, or five KivoTransferStats records of 12 bytes. */
KIVO_LAYOUT(offsetof(KivoFingerCommunicationDiagnostics, transfer_stats) == 44,
            "KivoFingerCommunicationDiagnostics.transfer_stats");
/* From 104 to 224 there are 120 bytes, which is room for five KivoNodeDiagnostics records of 24
   bytes. */
KIVO_LAYOUT(offsetof(KivoFingerCommunicationDiagnostics, nodes) == 104, "KivoFingerCommunicationDiagnostics.nodes");
/* The size equals five of the 224-byte finger records: 5*224 = 1120. Any growth of a nested record
   multiplies up to this number, so its own assertion is the better place to start looking. */
KIVO_LAYOUT(sizeof(ZuveZaveCommunicationDiagnostics) == 1120, "ZuveZaveCommunicationDiagnostics size");
KIVO_LAYOUT(KIVO_ALIGNOF(ZuveZaveCommunicationDiagnostics) == 4, "ZuveZaveCommunicationDiagnostics alignment");
/* The first 48 bytes match the size of the common header. The checked members then follow from 48
   to 92, and by far the largest part, 2144 - 92 = 2052 bytes, is format and whatever comes after
   it. */
KIVO_LAYOUT(sizeof(KivoFingertipSensorInfo) == 2144, "KivoFingertipSensorInfo size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoFingertipSensorInfo) == 8, "KivoFingertipSensorInfo alignment");
KIVO_LAYOUT(offsetof(KivoFingertipSensorInfo, digest) == 48, "KivoFingertipSensorInfo.digest");
/* The model text has 84 - 52 = 32 bytes in place; device_type follows at 84 without a gap. */
KIVO_LAYOUT(offsetof(KivoFingertipSensorInfo, model) == 52, "KivoFingertipSensorInfo.model");
KIVO_LAYOUT(offsetof(KivoFingertipSensorInfo, device_type) == 84, "KivoFingertipSensorInfo.device_type");
KIVO_LAYOUT(offsetof(KivoFingertipSensorInfo, rate_hz) == 88, "KivoFingertipSensorInfo.rate_hz");
KIVO_LAYOUT(offsetof(KivoFingertipSensorInfo, format) == 92, "KivoFingertipSensorInfo.format");
/* Five members of one byte each fit in this size. The offsets 1 and 4 pin the second and the last
   of them. */
KIVO_LAYOUT(sizeof(KivoJointStatusFlags) == 5, "KivoJointStatusFlags size");
KIVO_LAYOUT(offsetof(KivoJointStatusFlags, mode_is_2) == 1, "KivoJointStatusFlags.mode_is_2");
KIVO_LAYOUT(offsetof(KivoJointStatusFlags, bit6) == 4, "KivoJointStatusFlags.bit6");
/* An address slot and a count. The path is kept outside the record, so the 16 bytes alone don't
   hold the text. */
KIVO_LAYOUT(sizeof(KivoFlashLogExport) == 16, "KivoFlashLogExport size");
KIVO_LAYOUT(offsetof(KivoFlashLogExport, path) == 0, "KivoFlashLogExport.path");
KIVO_LAYOUT(offsetof(KivoFlashLogExport, count) == 8, "KivoFlashLogExport.count");
/* Recording records. */
KIVO_LAYOUT(sizeof(KivoRecorderOptions) == 16, "KivoRecorderOptions size");
/* compression has a slot of 8 bytes although it may be narrower, because chunk_size starts on the
   boundary at 8. */
KIVO_LAYOUT(KIVO_ALIGNOF(KivoRecorderOptions) == 8, "KivoRecorderOptions alignment");
KIVO_LAYOUT(offsetof(KivoRecorderOptions, compression) == 0, "KivoRecorderOptions.compression");
KIVO_LAYOUT(offsetof(KivoRecorderOptions, chunk_size) == 8, "KivoRecorderOptions.chunk_size");
/* Thirteen 8-byte slots without exception, 13*8 = 104, so member n is at 8*n. Narrower members, if
   any, are padded to a full slot. */
KIVO_LAYOUT(sizeof(KivoRecordingSummary) == 104, "KivoRecordingSummary size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoRecordingSummary) == 8, "KivoRecordingSummary alignment");
KIVO_LAYOUT(offsetof(KivoRecordingSummary, messages_written) == 0, "KivoRecordingSummary.messages_written");
KIVO_LAYOUT(offsetof(KivoRecordingSummary, file_size_bytes) == 8, "KivoRecordingSummary.file_size_bytes");
KIVO_LAYOUT(offsetof(KivoRecordingSummary, duration_s) == 16, "KivoRecordingSummary.duration_s");
KIVO_LAYOUT(offsetof(KivoRecordingSummary, total_frames) == 24, "KivoRecordingSummary.total_frames");
KIVO_LAYOUT(offsetof(KivoRecordingSummary, total_drops) == 32, "KivoRecordingSummary.total_drops");
KIVO_LAYOUT(offsetof(KivoRecordingSummary, frame_drop_rate) == 40, "KivoRecordingSummary.frame_drop_rate");
KIVO_LAYOUT(offsetof(KivoRecordingSummary, sync_offset_mean_ms) == 48, "KivoRecordingSummary.sync_offset_mean_ms");
KIVO_LAYOUT(offsetof(KivoRecordingSummary, sync_offset_max_ms) == 56, "KivoRecordingSummary.sync_offset_max_ms");
KIVO_LAYOUT(offsetof(KivoRecordingSummary, sync_completeness) == 64, "KivoRecordingSummary.sync_completeness");
KIVO_LAYOUT(offsetof(KivoRecordingSummary, alerts_raised) == 72, "KivoRecordingSummary.alerts_raised");
/* This duration is a second one beside duration_s at 16. The two are easily confused, as both are
   in seconds. */
KIVO_LAYOUT(offsetof(KivoRecordingSummary, stats_duration_s) == 80, "KivoRecordingSummary.stats_duration_s");
KIVO_LAYOUT(offsetof(KivoRecordingSummary, channels) == 88, "KivoRecordingSummary.channels");
KIVO_LAYOUT(offsetof(KivoRecordingSummary, channel_count) == 96, "KivoRecordingSummary.channel_count");
/* The id comes before the name here, at 0 and 8. KivoRecordingChannelMetrics has them the other
   way round, so code for one doesn't fit the other. */
KIVO_LAYOUT(sizeof(KivoRecordingChannelSummary) == 24, "KivoRecordingChannelSummary size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoRecordingChannelSummary) == 8, "KivoRecordingChannelSummary alignment");
KIVO_LAYOUT(offsetof(KivoRecordingChannelSummary, channel_id) == 0, "KivoRecordingChannelSummary.channel_id");
KIVO_LAYOUT(offsetof(KivoRecordingChannelSummary, name) == 8, "KivoRecordingChannelSummary.name");
KIVO_LAYOUT(offsetof(KivoRecordingChannelSummary, message_count) == 16, "KivoRecordingChannelSummary.message_count");
KIVO_LAYOUT(sizeof(KivoRecordingStatus) == 24, "KivoRecordingStatus size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoRecordingStatus) == 8, "KivoRecordingStatus alignment");
/* The flag occupies the first slot by itself, with padding up to the counter at 8. */
KIVO_LAYOUT(offsetof(KivoRecordingStatus, paused) == 0, "KivoRecordingStatus.paused");
KIVO_LAYOUT(offsetof(KivoRecordingStatus, messages_written) == 8, "KivoRecordingStatus.messages_written");
KIVO_LAYOUT(offsetof(KivoRecordingStatus, elapsed_s) == 16, "KivoRecordingStatus.elapsed_s");
/* Seven 8-byte slots. The channels are an address and length pair at 40 and 48, and the entries
   lie outside these 56 bytes. */
KIVO_LAYOUT(sizeof(KivoRecordingMetrics) == 56, "KivoRecordingMetrics size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoRecordingMetrics) == 8, "KivoRecordingMetrics alignment");
KIVO_LAYOUT(offsetof(KivoRecordingMetrics, frame_drop_rate) == 0, "KivoRecordingMetrics.frame_drop_rate");
KIVO_LAYOUT(offsetof(KivoRecordingMetrics, frame_jitter_us) == 8, "KivoRecordingMetrics.frame_jitter_us");
KIVO_LAYOUT(offsetof(KivoRecordingMetrics, sync_offset_ms) == 16, "KivoRecordingMetrics.sync_offset_ms");
KIVO_LAYOUT(offsetof(KivoRecordingMetrics, sync_completeness) == 24, "KivoRecordingMetrics.sync_completeness");
KIVO_LAYOUT(offsetof(KivoRecordingMetrics, timestamp_ns) == 32, "KivoRecordingMetrics.timestamp_ns");
KIVO_LAYOUT(offsetof(KivoRecordingMetrics, channels) == 40, "KivoRecordingMetrics.channels");
KIVO_LAYOUT(offsetof(KivoRecordingMetrics, channels_len) == 48, "KivoRecordingMetrics.channels_len");
KIVO_LAYOUT(sizeof(KivoRecordingChannelMetrics) == 72, "KivoRecordingChannelMetrics size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoRecordingChannelMetrics) == 8, "KivoRecordingChannelMetrics alignment");
/* Here the name is first and the channel id second, the reverse of the channel summary above. */
KIVO_LAYOUT(offsetof(KivoRecordingChannelMetrics, name) == 0, "KivoRecordingChannelMetrics.name");
KIVO_LAYOUT(offsetof(KivoRecordingChannelMetrics, channel_id) == 8, "KivoRecordingChannelMetrics.channel_id");
KIVO_LAYOUT(offsetof(KivoRecordingChannelMetrics, rate_hz) == 16, "KivoRecordingChannelMetrics.rate_hz");
KIVO_LAYOUT(offsetof(KivoRecordingChannelMetrics, drop_rate) == 24, "KivoRecordingChannelMetrics.drop_rate");
/* The time since the last frame is optional: the flag at 32 tells whether the value at 40 means
   anything, for example when it would otherwise read as 0. */
KIVO_LAYOUT(offsetof(KivoRecordingChannelMetrics, has_ms_since_last_frame) == 32,
            "KivoRecordingChannelMetrics.has_ms_since_last_frame");
KIVO_LAYOUT(offsetof(KivoRecordingChannelMetrics, ms_since_last_frame) == 40,
            "KivoRecordingChannelMetrics.ms_since_last_frame");
KIVO_LAYOUT(offsetof(KivoRecordingChannelMetrics, jitter_us) == 48, "KivoRecordingChannelMetrics.jitter_us");
/* healthy at 56 and has_last_outage_ms at 57 share a slot. The value for the latter follows at 64,
   and 64 + 8 = 72 ends the record. */
KIVO_LAYOUT(offsetof(KivoRecordingChannelMetrics, healthy) == 56, "KivoRecordingChannelMetrics.healthy");
KIVO_LAYOUT(offsetof(KivoRecordingChannelMetrics, has_last_outage_ms) == 57,
            "KivoRecordingChannelMetrics.has_last_outage_ms");
KIVO_LAYOUT(offsetof(KivoRecordingChannelMetrics, last_outage_ms) == 64, "KivoRecordingChannelMetrics.last_outage_ms");
/* Four 8-byte slots: two addresses or values at the outer ends and the measured value next to its
   threshold in the middle, at 8 and 16. */
KIVO_LAYOUT(sizeof(KivoRecordingAlert) == 32, "KivoRecordingAlert size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoRecordingAlert) == 8, "KivoRecordingAlert alignment");
KIVO_LAYOUT(offsetof(KivoRecordingAlert, metric) == 0, "KivoRecordingAlert.metric");
KIVO_LAYOUT(offsetof(KivoRecordingAlert, value) == 8, "KivoRecordingAlert.value");
KIVO_LAYOUT(offsetof(KivoRecordingAlert, threshold) == 16, "KivoRecordingAlert.threshold");
KIVO_LAYOUT(offsetof(KivoRecordingAlert, message) == 24, "KivoRecordingAlert.message");
/* The three texts are C string pointers at 0, 8 and 16, so this layout holds only where pointers
   are 8 bytes. With 4-byte pointers description would move to 4 and the build would stop. */
KIVO_LAYOUT(sizeof(KivoUserUpdate) == 32, "KivoUserUpdate size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoUserUpdate) == 8, "KivoUserUpdate alignment");
KIVO_LAYOUT(offsetof(KivoUserUpdate, display_name) == 0, "KivoUserUpdate.display_name");
KIVO_LAYOUT(offsetof(KivoUserUpdate, description) == 8, "KivoUserUpdate.description");
KIVO_LAYOUT(offsetof(KivoUserUpdate, external_id) == 16, "KivoUserUpdate.external_id");
/* The two clear flags are adjacent bytes at 24 and 25, and the size is rounded from 26 up to 32. A
   zeroed record has NULL texts and no flags set, which kivo_update_user treats as keeping
   description and external id. */
KIVO_LAYOUT(offsetof(KivoUserUpdate, clear_description) == 24, "KivoUserUpdate.clear_description");
KIVO_LAYOUT(offsetof(KivoUserUpdate, clear_external_id) == 25, "KivoUserUpdate.clear_external_id");
