/*
 * Offline glove pipelines: a glove's computed data without a device. A host
 * creates a pipeline for a glove serial number and hand side, feeds it
 * recorded or externally produced EMF pose arrays and raw IMU samples, and
 * receives hand joint angles, hand skeletons, fingertip poses and processed
 * IMU records as the same records the typed subscriptions deliver.
 *
 * The three EMF functions share one solve: asking for the joint angles, the
 * skeleton and the fingertip poses of the same input (byte for byte, header
 * included) solves it once. Each IMU function runs one step of its segment's
 * own filter.
 *
 * Everything runs on the calling thread; no callback is involved. Calls on
 * one pipeline from several threads are serialised inside it.
 *
 * Output records are written whole on success only. The arrays inside them
 * are allocated by the library and belong to the caller, who releases them
 * with the record's free function (kivo_hand_joint_angles_free,
 * kivo_hand_skeleton_free, kivo_fingertip_poses_free); they stay valid after
 * the pipeline is freed. A successful call overwrites the whole record,
 * including an array pointer it held before: free that first.
 */
#ifndef KIVO_SDK_C_GLOVE_OFFLINE_H
#define KIVO_SDK_C_GLOVE_OFFLINE_H

#include "kivo_sdk_c/common.h"
#include "kivo_sdk_c/records.h"

KIVO_C_BEGIN

/* An offline glove pipeline; freed by kivo_glove_offline_free. */
typedef struct KivoGloveOffline KivoGloveOffline;

/**
 * Creates an offline pipeline. Its hand model is the file at urdf_path when
 * one is given, else the current SDK user's hand model of the side, else the
 * built-in model of the side (with a warning in the SDK log). Nothing is
 * written to disk.
 *
 * @param serial_number the glove's serial number (UTF-8).
 * @param hand_side 0 left, 1 right.
 * @param urdf_path a hand URDF file (UTF-8), or NULL for none. An explicit
 *        path that cannot be read fails the call; no other model is tried.
 * @param out_pipeline receives the pipeline (NULL on failure), owned by the
 *        caller until kivo_glove_offline_free.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out_pipeline, a hand side
 *         other than 0 and 1, a NULL or non-UTF-8 string;
 *         KIVO_ERR_INTERNAL for an unreadable explicit path, a URDF that is
 *         not a usable hand model, an invalid serial number or an SDK user
 *         store that cannot be read.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_offline_create(const char* serial_number, int32_t hand_side, const char* urdf_path,
                                           KivoGloveOffline** out_pipeline) KIVO_NOEXCEPT;

/**
 * Frees a pipeline. A computation running on another thread keeps it alive
 * until it returns.
 *
 * @param pipeline the pipeline, or NULL (nothing happens). Not usable
 *        afterwards.
 *
 * Threads: any thread, once per pipeline.
 */
KIVO_API void kivo_glove_offline_free(KivoGloveOffline* pipeline) KIVO_NOEXCEPT;

/**
 * The pipeline's hand side.
 *
 * @param pipeline the pipeline.
 * @param out receives 0 (left) or 1 (right).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_offline_handedness(KivoGloveOffline* pipeline, int32_t* out) KIVO_NOEXCEPT;

/**
 * Copies the pipeline's serial number into a caller buffer.
 *
 * @param pipeline the pipeline.
 * @param buf the buffer, or NULL to ask for the size only.
 * @param buf_len its size in bytes.
 * @param out_needed receives the size needed including the NUL, or NULL.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL pipeline;
 *         KIVO_ERR_BUFFER_TOO_SMALL when buf cannot hold the text and its NUL.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_offline_serial_number(KivoGloveOffline* pipeline, char* buf, size_t buf_len,
                                                  size_t* out_needed) KIVO_NOEXCEPT;

/**
 * Where the pipeline's hand model came from.
 *
 * @param pipeline the pipeline.
 * @param out receives 0 (the urdf_path given at creation), 1 (the current
 *        SDK user's hand model) or 2 (the built-in model of the hand side).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_offline_urdf_source(KivoGloveOffline* pipeline, int32_t* out) KIVO_NOEXCEPT;

/**
 * Copies the path of the pipeline's hand model into a caller buffer: the
 * explicit path exactly as given, or the SDK user's model file. For the
 * built-in model the text is empty (needed size 1).
 *
 * @param pipeline the pipeline.
 * @param buf the buffer, or NULL to ask for the size only.
 * @param buf_len its size in bytes.
 * @param out_needed receives the size needed including the NUL, or NULL.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL pipeline;
 *         KIVO_ERR_BUFFER_TOO_SMALL when buf cannot hold the path and its NUL.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_offline_urdf_source_path(KivoGloveOffline* pipeline, char* buf, size_t buf_len,
                                                     size_t* out_needed) KIVO_NOEXCEPT;

/**
 * The hand joint angles of one EMF frame: five fingers thumb to pinky, each
 * with five angles in radians (index to pinky have four, the fifth is 0.0)
 * and a confidence. The header is the input's.
 *
 * @param pipeline the pipeline.
 * @param input five EMF poses, thumb to pinky; read during the call only.
 * @param out written on success; free its array with
 *        kivo_hand_joint_angles_free.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument, NULL poses or a
 *         poses_len other than 5; KIVO_ERR_INTERNAL when the frame cannot be
 *         solved.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_offline_compute_hand_joint_angles(KivoGloveOffline* pipeline, const KivoEmfPoseArray* input,
                                                              ZuveZaveJointAngles* out) KIVO_NOEXCEPT;

/**
 * The hand skeleton of one EMF frame: 21 joints ("wrist" at the origin, then
 * four per finger) in the frame "l_wrist" or "r_wrist"; seq and time are the
 * input's.
 *
 * @param pipeline the pipeline.
 * @param input five EMF poses, thumb to pinky; read during the call only.
 * @param out written on success; free its array with kivo_hand_skeleton_free.
 * @return as kivo_glove_offline_compute_hand_joint_angles.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_offline_compute_hand_skeleton(KivoGloveOffline* pipeline, const KivoEmfPoseArray* input,
                                                          ZuveZaveSkeleton* out) KIVO_NOEXCEPT;

/**
 * The five fingertip poses of one EMF frame in the frame "l_wrist" or
 * "r_wrist". The header's seq counts the distinct inputs given fingertip
 * poses by this pipeline (1, 2, ...); the time is the input's.
 *
 * @param pipeline the pipeline.
 * @param input five EMF poses, thumb to pinky; read during the call only.
 * @param out written on success; free its array with
 *        kivo_fingertip_poses_free.
 * @return as kivo_glove_offline_compute_hand_joint_angles.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_offline_compute_tip_poses(KivoGloveOffline* pipeline, const KivoEmfPoseArray* input,
                                                      KivoFingertipPoses* out) KIVO_NOEXCEPT;

/**
 * One raw IMU sample of a segment through that segment's complementary
 * filter: the sample with the filter's orientation filled in (and
 * orientation_covariance[0] set to 0). Each segment has its own filter, which
 * keeps its state between calls: the same sample given twice makes two steps.
 *
 * @param pipeline the pipeline.
 * @param in the raw sample; read during the call only.
 * @param out written on success (no heap parts).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_offline_compute_imu_data_palm(KivoGloveOffline* pipeline, const KivoImuData* in,
                                                          KivoImuData* out) KIVO_NOEXCEPT;

/**
 * As kivo_glove_offline_compute_imu_data_palm, with the filter of
 * the thumb's IMU.
 *
 * @param pipeline the pipeline.
 * @param in the raw sample; read during the call only.
 * @param out written on success (no heap parts).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_offline_compute_imu_data_thumb(KivoGloveOffline* pipeline, const KivoImuData* in,
                                                           KivoImuData* out) KIVO_NOEXCEPT;

/**
 * As kivo_glove_offline_compute_imu_data_palm, with the filter of
 * the index finger's IMU.
 *
 * @param pipeline the pipeline.
 * @param in the raw sample; read during the call only.
 * @param out written on success (no heap parts).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_offline_compute_imu_data_index(KivoGloveOffline* pipeline, const KivoImuData* in,
                                                           KivoImuData* out) KIVO_NOEXCEPT;

/**
 * As kivo_glove_offline_compute_imu_data_palm, with the filter of
 * the middle finger's IMU.
 *
 * @param pipeline the pipeline.
 * @param in the raw sample; read during the call only.
 * @param out written on success (no heap parts).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_offline_compute_imu_data_middle(KivoGloveOffline* pipeline, const KivoImuData* in,
                                                            KivoImuData* out) KIVO_NOEXCEPT;

/**
 * As kivo_glove_offline_compute_imu_data_palm, with the filter of
 * the ring finger's IMU.
 *
 * @param pipeline the pipeline.
 * @param in the raw sample; read during the call only.
 * @param out written on success (no heap parts).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_offline_compute_imu_data_ring(KivoGloveOffline* pipeline, const KivoImuData* in,
                                                          KivoImuData* out) KIVO_NOEXCEPT;

/**
 * As kivo_glove_offline_compute_imu_data_palm, with the filter of
 * the little finger's IMU.
 *
 * @param pipeline the pipeline.
 * @param in the raw sample; read during the call only.
 * @param out written on success (no heap parts).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_offline_compute_imu_data_pinky(KivoGloveOffline* pipeline, const KivoImuData* in,
                                                           KivoImuData* out) KIVO_NOEXCEPT;

/**
 * Frees the finger array of a joint-angles record and sets it to NULL and
 * fingers_len to 0; the record itself stays with the caller.
 *
 * @param angles the record, or NULL (nothing happens); a NULL array is fine.
 *
 * Threads: any thread.
 */
KIVO_API void kivo_hand_joint_angles_free(ZuveZaveJointAngles* angles) KIVO_NOEXCEPT;

/**
 * Frees the joint array of a skeleton record and sets it to NULL and
 * joints_len to 0; the record itself stays with the caller.
 *
 * @param skeleton the record, or NULL (nothing happens); a NULL array is fine.
 *
 * Threads: any thread.
 */
KIVO_API void kivo_hand_skeleton_free(ZuveZaveSkeleton* skeleton) KIVO_NOEXCEPT;

/**
 * Frees the pose array of a fingertip-poses record and sets it to NULL and
 * poses_len to 0; the record itself stays with the caller.
 *
 * @param poses the record, or NULL (nothing happens); a NULL array is fine.
 *
 * Threads: any thread.
 */
KIVO_API void kivo_fingertip_poses_free(KivoFingertipPoses* poses) KIVO_NOEXCEPT;

KIVO_C_END

#endif /* KIVO_SDK_C_GLOVE_OFFLINE_H */
