/*
 * C records of device data: the plain structures that typed subscription
 * callbacks receive, with their array elements.
 *
 * Layout: members in the order given, each at its natural alignment.
 * Text fields (char[N]) hold UTF-8 cut to at most N-1 bytes at a character
 * boundary, NUL-terminated and zero-filled. A variable-length member is a
 * typed pointer followed by its size_t element count; an empty array is
 * always NULL with count 0.
 *
 * Ownership: a record passed to a typed callback, and every array in it,
 * belongs to the library and lives only for the duration of that call. Copy
 * what you need to keep.
 */
#ifndef KIVO_SDK_C_RECORDS_H
#define KIVO_SDK_C_RECORDS_H

#include "kivo_sdk_c/common.h"

KIVO_C_BEGIN

/* Header of most records: sequence number, time stamp in microseconds and
 * the frame of reference. Time stamps are microseconds of the host's wall
 * clock since the Unix epoch once the device's clock is synchronised (the
 * library synchronises it at connect).
 *
 * Units throughout: positions and translations in metres, angles in
 * radians, angular velocity in rad/s, acceleration in m/s^2. */
typedef struct KivoFrameHeader {
  uint32_t seq;
  uint64_t timestamp_us;
  char frame_id[32];
} KivoFrameHeader;

/* ---- array elements ---- */

/* One field of a point cloud's point layout. */
typedef struct KivoPointField {
  char name[32];
  uint32_t offset;
  uint8_t type;
} KivoPointField;

/* A named joint of a hand skeleton: position in metres, orientation as x,
 * y, z, w, in the skeleton's frame (header.frame_id). */
typedef struct KivoSkeletonJoint {
  char name[32];
  float position[3];
  float orientation[4];
  float confidence;
} KivoSkeletonJoint;

/* The pose of one EMF receiver with its confidence: position in metres and
 * orientation as x, y, z, w, in the EMF transmitter's frame. */
typedef struct KivoEmfPose {
  float position[3];
  float orientation[4];
  float confidence;
} KivoEmfPose;

/* A fingertip pose; the same layout as KivoEmfPose, in the wrist frame
 * (header.frame_id of its record). */
typedef struct KivoFingertipPose {
  float position[3];
  float orientation[4];
  float confidence;
} KivoFingertipPose;

/* One coordinate-frame transform: the child frame in the parent frame,
 * translation in metres, rotation as x, y, z, w. */
typedef struct KivoFrameTransform {
  uint64_t timestamp_us;
  char parent_frame_id[32];
  char child_frame_id[32];
  float translation[3];
  float rotation[4];
} KivoFrameTransform;

/* The five joint angles of one finger (radians) and their confidence.
 * angles[] holds the finger's revolute joints from the palm to the tip. The
 * thumb uses all five: CMC rotation, CMC flexion, CMC abduction, MCP, IP.
 * The other fingers have four: MCP flexion, MCP abduction, PIP, DIP, and
 * angles[4] is always 0. */
typedef struct KivoFingerJointAngles {
  double angles[5];
  double confidence;
} KivoFingerJointAngles;

/* State of one joint of the second-generation hand. */
typedef struct KivoJointStateEntry {
  uint8_t nid;
  float position;
  float velocity;
  float effort;
} KivoJointStateEntry;

/* Diagnostics of one joint of the second-generation hand. */
typedef struct KivoJointDiagnosticsEntry {
  uint8_t nid;
  uint32_t status_word;
  float current;
  float vbus_v_fb;
  float mcu_temp_c_fb;
  uint16_t error_code_current;
  uint8_t comm_response_rate_pct;
  uint32_t comm_timeout_total;
} KivoJointDiagnosticsEntry;

/* Communication summary of the second-generation hand. */
typedef struct ZuveZave2CommSummary {
  uint16_t age_ms;
  uint8_t tactile_online_mask;
  uint32_t e2e_received;
  uint32_t e2e_lost;
  uint16_t e2e_reordered;
  uint16_t e2e_duplicates;
  uint16_t e2e_window_loss_x100;
  uint32_t rpc_total;
  uint16_t rpc_retries;
  uint16_t rpc_timeouts;
  uint16_t comm_get_failures;
  uint8_t tactile_response_rate_pct[5];
  uint32_t tactile_timeout_total[5];
  uint32_t sdk_dropped;
} ZuveZave2CommSummary;

/* ---- records of typed subscriptions ---- */

/* An IMU sample: orientation quaternion as x, y, z, w; vectors as x, y, z;
 * row-major 3x3 covariances. */
typedef struct KivoImuData {
  KivoFrameHeader header;
  double orientation[4];
  double orientation_covariance[9];
  double angular_velocity[3];
  double angular_velocity_covariance[9];
  double linear_acceleration[3];
  double linear_acceleration_covariance[9];
} KivoImuData;

/* A point cloud: its own frame of reference, the point layout and the raw
 * point bytes (point_stride bytes per point). The glove's
 * "tactile_point_cloud" has one point per taxel, 16 bytes each: x, y, z in
 * metres in the wrist frame, then the taxel's pressure, each a
 * little-endian 32-bit float (fields "x", "y", "z", "pressure", type 7). */
typedef struct KivoPointCloud {
  KivoFrameHeader header;
  char frame_id[64];
  uint32_t point_stride;
  KivoPointField* fields;
  size_t fields_len;
  uint8_t* data;
  size_t data_len;
} KivoPointCloud;

/* The joints of a hand skeleton. The glove's skeleton has 21: "wrist",
 * then four per finger from its base outwards, thumb ("thumb_cmc",
 * "thumb_mcp", "thumb_ip", "thumb_tip"), index ("index_finger_mcp", _pip,
 * _dip, _tip), middle ("middle_finger_..."), ring ("ring_finger_...") and
 * pinky ("pinky_mcp", ...). */
typedef struct ZuveZaveSkeleton {
  KivoFrameHeader header;
  KivoSkeletonJoint* joints;
  size_t joints_len;
} ZuveZaveSkeleton;

/* One tactile frame: the taxel values. */
typedef struct KivoTactileFrame {
  KivoFrameHeader header;
  float* data;
  size_t data_len;
} KivoTactileFrame;

/* Tactile values grouped by hand zone. */
typedef struct KivoTactileZones {
  KivoFrameHeader header;
  float* palm;
  size_t palm_len;
  float* thumb;
  size_t thumb_len;
  float* index;
  size_t index_len;
  float* middle;
  size_t middle_len;
  float* ring;
  size_t ring_len;
  float* pinky;
  size_t pinky_len;
} KivoTactileZones;

/* The poses of the electromagnetic tracker's sensors. */
typedef struct KivoEmfPoseArray {
  KivoFrameHeader header;
  KivoEmfPose* poses;
  size_t poses_len;
} KivoEmfPoseArray;

/* Binary contact state per taxel (0 or 1). */
typedef struct KivoTactileBinary {
  KivoFrameHeader header;
  float* data;
  size_t data_len;
} KivoTactileBinary;

/* The poses of the fingertips, thumb to pinky. */
typedef struct KivoFingertipPoses {
  KivoFrameHeader header;
  KivoFingertipPose* poses;
  size_t poses_len;
} KivoFingertipPoses;

/* A set of coordinate-frame transforms (no header). */
typedef struct KivoFrameTransforms {
  KivoFrameTransform* transforms;
  size_t transforms_len;
} KivoFrameTransforms;

/* Tactile values after removal of the baseline. */
typedef struct KivoTactileResidual {
  KivoFrameHeader header;
  float* data;
  size_t data_len;
} KivoTactileResidual;

/* Joint angles per finger: the glove gives five entries, thumb, index,
 * middle, ring, pinky. */
typedef struct ZuveZaveJointAngles {
  KivoFrameHeader header;
  KivoFingerJointAngles* fingers;
  size_t fingers_len;
} ZuveZaveJointAngles;

/* Joint states of the first-generation hand. */
typedef struct ZuveZaveJointStates {
  KivoFrameHeader header;
  double* position;
  size_t position_len;
  double* velocity;
  size_t velocity_len;
  double* effort;
  size_t effort_len;
} ZuveZaveJointStates;

/* Joint states of the second-generation hand; num_joints is copied as the
 * device sent it and need not equal joints_len. */
typedef struct KivoJointStateFrame {
  KivoFrameHeader header;
  uint8_t num_joints;
  KivoJointStateEntry* joints;
  size_t joints_len;
} KivoJointStateFrame;

/* One pressure frame of the tactile glove of the first-generation hand (no
 * header). */
typedef struct KivoTactileGloveFrame {
  uint8_t handedness;
  uint32_t sequence;
  uint32_t timestamp_ms;
  float* pressure;
  size_t pressure_len;
} KivoTactileGloveFrame;

/* State of the tactile glove of the first-generation hand. */
typedef struct KivoTactileGloveStatus {
  uint8_t state;
  uint32_t last_frame_age_ms;
} KivoTactileGloveStatus;

/* Raw data of a fingertip sensor of the second-generation hand. */
typedef struct KivoFingertipSensorData {
  KivoFrameHeader header;
  uint32_t info_digest;
  uint8_t* data;
  size_t data_len;
} KivoFingertipSensorData;

/* Joint diagnostics of the second-generation hand with its communication
 * summary. */
typedef struct KivoJointDiagnosticsFrame {
  KivoFrameHeader header;
  uint8_t num_joints;
  KivoJointDiagnosticsEntry* joints;
  size_t joints_len;
  ZuveZave2CommSummary comm;
} KivoJointDiagnosticsFrame;

/* ---- records filled by getters ----
 * The caller passes the record; it has no heap parts and needs no free. */

/* A device's hardware version. */
typedef struct KivoHwVersion {
  uint8_t major;
  uint8_t minor;
  uint8_t patch;
} KivoHwVersion;

/* The outcome of one clock synchronisation with a device. */
typedef struct KivoTimeSyncResult {
  int64_t offset_us;     /* clock offset (host minus device) now applied, microseconds */
  int64_t rtt_us;        /* round-trip time of the exchange, microseconds */
  uint64_t host_time_us; /* host wall clock of the exchange, microseconds since the Unix epoch */
} KivoTimeSyncResult;

KIVO_C_END

#endif /* KIVO_SDK_C_RECORDS_H */
