/*
 * Glove: typed access to a connected glove without its resource paths or
 * payload encodings. Device properties (serial number, firmware version,
 * hand side, network address and port, hardware version), the two SDK
 * parameters of the glove pipeline (the personal hand model and the tactile
 * contact sensitivity), a reboot, a time synchronisation, and typed
 * subscriptions to the glove's streams and computed topics.
 *
 * Topics of the typed subscriptions, with their records and, for the topics
 * the library computes, their inputs (kivo_sub_open says how a computed
 * topic without its inputs fails or stays silent). A computed topic gives
 * at most one record per record of its first input, so at that input's
 * rate:
 *   "emf_raw_data"      device stream (raw bytes only, through kivo_sub_open)
 *   "imu_raw/<part>"    KivoImuData, device stream (<part>: palm, thumb,
 *                       index, middle, ring, pinky)
 *   "tactile"           KivoTactileFrame, device stream (one value per taxel)
 *   "tactile_zones"     KivoTactileZones, device stream
 *   "emf_poses"         KivoEmfPoseArray from "emf_raw_data" with the values
 *                       "emf_calib_data" and "hand_side" (and
 *                       "emf_spatial_calib_data" when the glove has it)
 *   "hand_joint_angles" ZuveZaveJointAngles from "emf_poses" and "hand_side";
 *                       needs five EMF poses per frame
 *   "hand_skeleton"     ZuveZaveSkeleton from "hand_joint_angles", "hand_side"
 *   "tip_poses"         KivoFingertipPoses from "hand_joint_angles",
 *                       "hand_side"
 *   "imu_data/<part>"   KivoImuData from "imu_raw/<part>": the same sample
 *                       with its orientation from a complementary filter
 *   "tactile_residual"  KivoTactileResidual from "tactile" and
 *                       "hand_joint_angles", with the SDK user's contact
 *                       model of the glove (the untrained model when there
 *                       is none)
 *   "tactile_binary"    KivoTactileBinary from "tactile_residual" and the
 *                       parameter "algorithms.tactile_binary.sensitivity"
 *   "tactile_point_cloud" KivoPointCloud from "hand_skeleton" and
 *                       "tactile_zones", with "hand_side"
 * The global topics "tf" and "tf_static" are in pubsub.h.
 *
 * Units and frames: positions in metres, angles in radians, angular
 * velocity in rad/s, acceleration in m/s^2, quaternions x, y, z, w. EMF
 * poses are in the EMF transmitter's frame; the skeleton, fingertip poses
 * and the point cloud in the wrist frame ("l_wrist" or "r_wrist" by hand
 * side). A computed record keeps the time stamp of its input; time stamps
 * are microseconds of the host's wall clock since the Unix epoch once the
 * glove's clock is synchronised (at connect).
 *
 * Every function takes the device handle of kivo_connect. The property
 * functions and actions wait for the device and run to completion on the
 * calling thread; they refuse with KIVO_ERR_INVALID_ARG on the library's
 * runtime threads (a subscription callback may call them; its subscription
 * receives nothing meanwhile). A failing call changes nothing on the device
 * or in the parameter store; out parameters other than out_needed are
 * written only on success.
 */
#ifndef KIVO_SDK_C_GLOVE_H
#define KIVO_SDK_C_GLOVE_H

#include "kivo_sdk_c/common.h"
#include "kivo_sdk_c/pubsub.h"
#include "kivo_sdk_c/records.h"

KIVO_C_BEGIN

/* ---- device properties ---- */

/**
 * Copies the glove's serial number (property "serial_number") into a caller
 * buffer. The same rules hold for kivo_glove_get_version,
 * kivo_glove_get_hand_side and kivo_glove_get_ip.
 *
 * @param dev the device.
 * @param buf receives the text, its NUL and zero bytes up to buf_len; may be
 *        NULL to ask for the size.
 * @param buf_len the size of buf in bytes.
 * @param out_needed receives the size needed (text length + 1), also when
 *        the buffer is too small; may be NULL.
 * @return KIVO_OK; KIVO_ERR_BUFFER_TOO_SMALL when buf is NULL or shorter than
 *         the text and its NUL; KIVO_ERR_PROTOCOL for a payload that is not a
 *         text; the status of kivo_dev_get (NULL device, no such property,
 *         device errors) otherwise.
 *
 * Threads: any thread except the library's runtime threads; blocks until
 * the device has answered.
 */
KIVO_API int32_t kivo_glove_get_sn(KivoDevice* dev, char* buf, size_t buf_len, size_t* out_needed) KIVO_NOEXCEPT;

/**
 * The glove's firmware version (property "firmware_version"), as
 * kivo_glove_get_sn.
 *
 * @return as kivo_glove_get_sn.
 *
 * Threads: as kivo_glove_get_sn.
 */
KIVO_API int32_t kivo_glove_get_version(KivoDevice* dev, char* buf, size_t buf_len, size_t* out_needed) KIVO_NOEXCEPT;

/**
 * The glove's hand side as the device reports it (property "hand_side"), as
 * kivo_glove_get_sn.
 *
 * @return as kivo_glove_get_sn.
 *
 * Threads: as kivo_glove_get_sn.
 */
KIVO_API int32_t kivo_glove_get_hand_side(KivoDevice* dev, char* buf, size_t buf_len, size_t* out_needed) KIVO_NOEXCEPT;

/**
 * The glove's network address (property "ip_address"), as kivo_glove_get_sn.
 *
 * @return as kivo_glove_get_sn.
 *
 * Threads: as kivo_glove_get_sn.
 */
KIVO_API int32_t kivo_glove_get_ip(KivoDevice* dev, char* buf, size_t buf_len, size_t* out_needed) KIVO_NOEXCEPT;

/**
 * The glove's data port (property "data_port").
 *
 * @param dev the device.
 * @param out receives the port.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out; KIVO_ERR_PROTOCOL for
 *         a payload that is not a 16-bit port; the status of kivo_dev_get
 *         otherwise.
 *
 * Threads: as kivo_glove_get_sn.
 */
KIVO_API int32_t kivo_glove_get_port(KivoDevice* dev, uint16_t* out) KIVO_NOEXCEPT;

/**
 * The glove's hardware version (property "hw_version").
 *
 * @param dev the device.
 * @param out receives major, minor and patch; the caller's record, nothing
 *        to free.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out; KIVO_ERR_PROTOCOL for
 *         a payload that does not decode; the status of kivo_dev_get
 *         otherwise.
 *
 * Threads: as kivo_glove_get_sn.
 */
KIVO_API int32_t kivo_glove_get_hw_version(KivoDevice* dev, KivoHwVersion* out) KIVO_NOEXCEPT;

/**
 * Writes the glove's network address (property "ip_address").
 *
 * @param dev the device.
 * @param ip the address text, valid UTF-8; read during the call only.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL or non-UTF-8 string;
 *         KIVO_ERR_INTERNAL when the text cannot be encoded (longer than the
 *         device's largest payload); the status of kivo_dev_set otherwise.
 *
 * Threads: as kivo_glove_get_sn.
 */
KIVO_API int32_t kivo_glove_set_ip(KivoDevice* dev, const char* ip) KIVO_NOEXCEPT;

/**
 * Writes the glove's data port (property "data_port").
 *
 * @param dev the device.
 * @param port the port.
 * @return KIVO_OK; the status of kivo_dev_set otherwise.
 *
 * Threads: as kivo_glove_get_sn.
 */
KIVO_API int32_t kivo_glove_set_port(KivoDevice* dev, uint16_t port) KIVO_NOEXCEPT;

/* ---- SDK parameters ---- */

/**
 * Copies the current SDK user's hand-model path of the glove (parameter
 * "calibration.hand_model_path") into a caller buffer.
 *
 * @param dev the device.
 * @param buf receives the path and its NUL; may be NULL to ask for the size.
 * @param buf_len the size of buf in bytes.
 * @param out_needed receives the size needed (length + 1); may be NULL.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device;
 *         KIVO_ERR_BUFFER_TOO_SMALL; an SDK error's status (for example no
 *         path set, or a disconnected device).
 *
 * Threads: any thread except the library's runtime threads.
 */
KIVO_API int32_t kivo_glove_get_hand_model_path(KivoDevice* dev, char* buf, size_t buf_len,
                                                size_t* out_needed) KIVO_NOEXCEPT;

/**
 * Sets the current SDK user's hand-model path of the glove: a URDF file the
 * glove pipeline then uses for the user's hand. Only a named SDK user may
 * set one (the default user always uses the built-in model). The path is
 * stored without the white space around it, and written to the user's
 * parameter file before the call returns; when that write fails the previous
 * path stays and the write's error is returned. While the user's parameter
 * file could not be read (it is never written over), or no SDK user could be
 * determined when the device connected, the path is kept in memory only,
 * until the SDK user is switched.
 *
 * @param dev the device.
 * @param path the file path, valid UTF-8; read during the call only.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device or a NULL or
 *         non-UTF-8 string; KIVO_ERR_UNSUPPORTED for the default SDK user
 *         (checked before the path); KIVO_ERR_INTERNAL for a path that is
 *         empty after trimming or a file that cannot be opened for reading;
 *         an SDK error's status otherwise.
 *
 * Threads: any thread except the library's runtime threads.
 */
KIVO_API int32_t kivo_glove_set_hand_model_path(KivoDevice* dev, const char* path) KIVO_NOEXCEPT;

/**
 * The tactile contact sensitivity the glove pipeline uses: the stored value
 * (default 1.0) in single precision, clamped into [0.5, 3.0]; 1.0 when the
 * stored value is not finite in single precision. Read from the SDK
 * parameters, without device traffic.
 *
 * @param dev the device.
 * @param out_sensitivity receives the value.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_get_tactile_binary_sensitivity(KivoDevice* dev, double* out_sensitivity) KIVO_NOEXCEPT;

/**
 * Stores the tactile contact sensitivity for the current SDK user as given;
 * the clamp of kivo_glove_get_tactile_binary_sensitivity applies when it is
 * read (5.0 reads back as 3.0). The value is written to the user's parameter
 * file before the call returns (the default 1.0 is not written: the file then
 * holds no value); when that write fails the previous value stays and the
 * write's error (KIVO_ERR_INTERNAL) is returned. While the user's parameter
 * file could not be read, or no SDK user could be determined when the device
 * connected, the value is kept in memory only, until the SDK user is
 * switched.
 *
 * @param dev the device.
 * @param sensitivity a positive finite value (subnormal values pass).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device or a value that is
 *         zero, negative, infinite or NaN; an SDK error's status otherwise.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_set_tactile_binary_sensitivity(KivoDevice* dev, double sensitivity) KIVO_NOEXCEPT;

/* ---- actions ---- */

/**
 * Reboots the glove: kivo_dev_execute(dev, "reboot").
 *
 * @param dev the device.
 * @return as kivo_dev_execute.
 *
 * Threads: as kivo_dev_execute.
 */
KIVO_API int32_t kivo_glove_reboot(KivoDevice* dev) KIVO_NOEXCEPT;

/**
 * Synchronises the device's clock with the host's once, now.
 *
 * @param dev the device.
 * @param out receives the offset applied, the round-trip time and the host's
 *        time of the exchange; the caller's record, nothing to free.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument or a call from a
 *         library runtime thread; KIVO_ERR_UNSUPPORTED for a device on an
 *         in-process link; KIVO_ERR_INTERNAL when the host clock jumped
 *         during the exchange; an SDK error's status otherwise.
 *
 * Threads: any thread except the library's runtime threads; blocks until
 * the exchange is done.
 */
KIVO_API int32_t kivo_glove_sync_time(KivoDevice* dev, KivoTimeSyncResult* out) KIVO_NOEXCEPT;

/* ---- typed subscriptions ----
 * Each function subscribes one topic of the glove and calls its callback with
 * the decoded record of every message (see kivo_sdk_c/pubsub.h for the status
 * values and kivo_sdk_c/records.h for the records). Which topics the glove
 * streams itself and which the library computes from them is decided when
 * the subscription opens. */

/**
 * Typed subscription to "emf_poses" (EMF poses of the sensors).
 *
 * @param dev the device.
 * @param cb the typed callback; must not be NULL.
 * @param user_data passed back to every call, never read by the library.
 * @param out_sub receives the subscription, owned by the caller until it is
 *        closed with kivo_sub_close (which frees it and the library's state
 *        of the callback).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out_sub, cb or dev
 *         (checked in that order, the message naming the first); otherwise
 *         the status of kivo_sub_open (for example KIVO_ERR_NOT_FOUND when
 *         the device has no such topic), with nothing left allocated.
 *
 * Threads: as kivo_sub_open; the callbacks come on the subscription's own
 * thread, one message at a time.
 */
KIVO_API int32_t kivo_glove_subscribe_emf_poses(const KivoDevice* dev, KivoEmfPoseArrayCallback cb, void* user_data,
                                                KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "hand_joint_angles" (joint angles of the hand); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_hand_joint_angles(const KivoDevice* dev, ZuveZaveJointAnglesCallback cb,
                                                        void* user_data, KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "hand_skeleton" (the hand skeleton); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_hand_skeleton(const KivoDevice* dev, ZuveZaveSkeletonCallback cb, void* user_data,
                                                    KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "imu_data/index" (orientation-filtered IMU of the index); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_imu_data_index(const KivoDevice* dev, KivoImuDataCallback cb, void* user_data,
                                                     KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "imu_data/middle" (orientation-filtered IMU of the middle); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_imu_data_middle(const KivoDevice* dev, KivoImuDataCallback cb, void* user_data,
                                                      KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "imu_data/palm" (orientation-filtered IMU of the palm); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_imu_data_palm(const KivoDevice* dev, KivoImuDataCallback cb, void* user_data,
                                                    KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "imu_data/pinky" (orientation-filtered IMU of the pinky); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_imu_data_pinky(const KivoDevice* dev, KivoImuDataCallback cb, void* user_data,
                                                     KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "imu_data/ring" (orientation-filtered IMU of the ring); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_imu_data_ring(const KivoDevice* dev, KivoImuDataCallback cb, void* user_data,
                                                    KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "imu_data/thumb" (orientation-filtered IMU of the thumb); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_imu_data_thumb(const KivoDevice* dev, KivoImuDataCallback cb, void* user_data,
                                                     KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "imu_raw/index" (raw IMU of the index); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_imu_index(const KivoDevice* dev, KivoImuDataCallback cb, void* user_data,
                                                KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "imu_raw/middle" (raw IMU of the middle); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_imu_middle(const KivoDevice* dev, KivoImuDataCallback cb, void* user_data,
                                                 KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "imu_raw/palm" (raw IMU of the palm); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_imu_palm(const KivoDevice* dev, KivoImuDataCallback cb, void* user_data,
                                               KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "imu_raw/pinky" (raw IMU of the pinky); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_imu_pinky(const KivoDevice* dev, KivoImuDataCallback cb, void* user_data,
                                                KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "imu_raw/ring" (raw IMU of the ring); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_imu_ring(const KivoDevice* dev, KivoImuDataCallback cb, void* user_data,
                                               KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "imu_raw/thumb" (raw IMU of the thumb); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_imu_thumb(const KivoDevice* dev, KivoImuDataCallback cb, void* user_data,
                                                KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "tactile" (tactile pressure frames); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_tactile(const KivoDevice* dev, KivoTactileFrameCallback cb, void* user_data,
                                              KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "tactile_binary" (contact / no-contact per taxel); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses; KIVO_ERR_INVALID_DATA when the
 *         user's contact model for the glove is there but cannot be used
 *         (incomplete, corrupt or too large; kivo_last_error says why).
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_tactile_binary(const KivoDevice* dev, KivoTactileBinaryCallback cb,
                                                     void* user_data, KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "tactile_point_cloud" (tactile pressure on the hand surface as a point cloud); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_tactile_point_cloud(const KivoDevice* dev, KivoPointCloudCallback cb,
                                                          void* user_data, KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "tactile_residual" (tactile pressure minus the pose-dependent baseline); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses; KIVO_ERR_INVALID_DATA when the
 *         user's contact model for the glove is there but cannot be used
 *         (incomplete, corrupt or too large; kivo_last_error says why).
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_tactile_residual(const KivoDevice* dev, KivoTactileResidualCallback cb,
                                                       void* user_data, KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "tactile_zones" (tactile pressure per zone); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_tactile_zones(const KivoDevice* dev, KivoTactileZonesCallback cb, void* user_data,
                                                    KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "tip_poses" (fingertip poses); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_glove_subscribe_tip_poses(const KivoDevice* dev, KivoFingertipPosesCallback cb, void* user_data,
                                                KivoSubscription** out_sub) KIVO_NOEXCEPT;

KIVO_C_END

#endif /* KIVO_SDK_C_GLOVE_H */
