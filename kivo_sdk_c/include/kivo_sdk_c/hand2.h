/*
 * Second-generation hand: joint actions, feed-forward modes and position
 * tables, effort limits and MIT gains, handedness, network settings,
 * communication diagnostics, the fingertip sensors, the flash-log export,
 * joint commands, joint numbering and the hand's typed subscriptions.
 *
 * Joints are numbered 0..19 ("flat-20"): finger j / 4 (thumb, index,
 * middle, ring, pinky), segment j % 4 + 1, bus node j + j / 4 + 1. A joint
 * mask points to 20 bytes, byte j for joint j, non-zero selecting it; a NULL
 * mask selects every joint (the hand's all-joint form of the action).
 *
 * The device functions wait for the hand and run to completion on the
 * calling thread; they refuse with KIVO_ERR_INVALID_ARG on the library's
 * runtime threads (a subscription callback may call them; its subscription
 * receives nothing meanwhile). Arguments are checked before any device
 * traffic; out parameters are written only on success. Actions that go
 * joint by joint stop at the first failing joint, whose error they report;
 * the joints before it keep their change.
 */
#ifndef KIVO_SDK_C_HAND2_H
#define KIVO_SDK_C_HAND2_H

#include "kivo_sdk_c/comm_diagnostics.h"
#include "kivo_sdk_c/common.h"
#include "kivo_sdk_c/core.h"
#include "kivo_sdk_c/joint_command.h"
#include "kivo_sdk_c/pubsub.h"
#include "kivo_sdk_c/records.h"

KIVO_C_BEGIN

/* A fingertip sensor's information block; 2144 bytes, no heap parts. The
 * two texts are cut at a character boundary to fit with their NUL and
 * zero-filled. */
typedef struct KivoFingertipSensorInfo {
  KivoFrameHeader header;
  uint32_t digest;
  char model[32];
  uint16_t device_type;
  float rate_hz;
  char format[2048];
} KivoFingertipSensorInfo;

/* A joint status word taken apart; 5 bytes. */
typedef struct KivoJointStatusFlags {
  uint8_t mode;      /* bits 0-1 */
  uint8_t mode_is_2; /* 1 when mode is 2 */
  uint8_t bit4;
  uint8_t bit5;
  uint8_t bit6;
} KivoJointStatusFlags;

/* Where a flash-log export went; 16 bytes. The record is the caller's; its
 * path belongs to the library until kivo_hand_2_flash_log_export_free. */
typedef struct KivoFlashLogExport {
  char* path;     /* the JSON-lines file written, NUL-terminated */
  uint32_t count; /* log lines written (at most UINT32_MAX) */
} KivoFlashLogExport;

/* A joint-command publisher of one hand, with its frame sequence counter. */
typedef struct KivoJointCommandPublisher KivoJointCommandPublisher;

/* ---- joint actions ---- */

/**
 * Enables the joints of a mask (device action "motor_enable").
 *
 * @param dev the hand.
 * @param mask 20 bytes, non-zero selecting a joint; NULL for every joint (the
 *        hand's all-joint action). A mask selecting none sends nothing.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device; the status of the
 *         first failing joint's error otherwise (KIVO_ERR_NOT_FOUND when the
 *         device has no such action, for example another kind of device).
 *
 * Threads: any thread except the library's runtime threads; blocks until
 * the hand has answered.
 */
KIVO_API int32_t kivo_hand_2_enable(KivoDevice* dev, const uint8_t* mask) KIVO_NOEXCEPT;

/**
 * Disables the joints of a mask (device action "motor_disable"), as
 * kivo_hand_2_enable.
 *
 * @return as kivo_hand_2_enable.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_disable(KivoDevice* dev, const uint8_t* mask) KIVO_NOEXCEPT;

/**
 * Makes the present position the origin of the joints of a mask, as
 * kivo_hand_2_enable.
 *
 * @return as kivo_hand_2_enable.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_set_origin(KivoDevice* dev, const uint8_t* mask) KIVO_NOEXCEPT;

/**
 * Clears the origin of the joints of a mask, as kivo_hand_2_enable.
 *
 * @return as kivo_hand_2_enable.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_clear_origin(KivoDevice* dev, const uint8_t* mask) KIVO_NOEXCEPT;

/**
 * Clears the faults of the joints of a mask (device action "clear_fault"),
 * as kivo_hand_2_enable.
 *
 * @return as kivo_hand_2_enable.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_clear_fault(KivoDevice* dev, const uint8_t* mask) KIVO_NOEXCEPT;

/**
 * Chooses the feed-forward mode of the joints of a mask.
 *
 * @param dev the hand.
 * @param mode the mode, 0..3.
 * @param mask as kivo_hand_2_enable.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a mode of 4 or more (checked
 *         before the device) or a NULL device; as kivo_hand_2_enable
 *         otherwise.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_set_constant(KivoDevice* dev, uint32_t mode, const uint8_t* mask) KIVO_NOEXCEPT;

/**
 * Chooses the position table of the joints of a mask.
 *
 * @param dev the hand.
 * @param table the table number.
 * @param mask as kivo_hand_2_enable.
 * @return as kivo_hand_2_enable.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_set_position_table(KivoDevice* dev, uint8_t table, const uint8_t* mask) KIVO_NOEXCEPT;

/**
 * Stops the whole hand at once (device action "emergency_stop").
 *
 * @param dev the hand.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device; the status of the
 *         hand's error otherwise.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_emergency_stop(KivoDevice* dev) KIVO_NOEXCEPT;

/**
 * Calibrates the five fingertip sensors, thumb to pinky; the first failing
 * sensor ends it.
 *
 * @param dev the hand.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device;
 *         KIVO_ERR_NODE_OFFLINE naming the finger whose sensor is not on the
 *         bus; the status of the hand's error otherwise.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_calibrate_fingertip(KivoDevice* dev) KIVO_NOEXCEPT;

/**
 * The same as kivo_hand_2_calibrate_fingertip.
 *
 * @param dev the hand.
 * @return as kivo_hand_2_calibrate_fingertip.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_tactile_calibrate(KivoDevice* dev) KIVO_NOEXCEPT;

/**
 * Reboots the hand (device action "reboot"); the same function as
 * kivo_glove_reboot.
 *
 * @param dev the hand.
 * @return as kivo_dev_execute.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_reboot(KivoDevice* dev) KIVO_NOEXCEPT;

/* ---- effort limits and MIT gains ---- */

/**
 * Reads the effort limit of every joint.
 *
 * @param dev the hand.
 * @param limits receives 20 values in joint order; 0 for a joint that
 *        reports none.
 * @param valid_mask receives bit j set for each joint j that reported its
 *        limit.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device, limits or
 *         valid_mask; the status of the hand's error otherwise (nothing
 *         written).
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_all_effort_limit(KivoDevice* dev, float* limits, uint32_t* valid_mask) KIVO_NOEXCEPT;

/**
 * Writes one effort limit to every joint.
 *
 * @param dev the hand.
 * @param limit finite and not negative (-0.0 passes).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device or a refused limit
 *         (nothing sent); the status of the hand's error otherwise.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_set_all_effort_limit(KivoDevice* dev, float limit) KIVO_NOEXCEPT;

/**
 * Writes the effort limit of each joint.
 *
 * @param dev the hand.
 * @param limits 20 values in joint order, each finite and not negative.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device, NULL limits or a
 *         refused value (the message names the first; nothing sent); the
 *         status of the hand's error otherwise.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_set_all_effort_limit_per_joint(KivoDevice* dev, const float* limits) KIVO_NOEXCEPT;

/**
 * Reads the MIT gains of every joint.
 *
 * @param dev the hand.
 * @param kp receives 20 stiffness gains in joint order; a quiet NaN for a
 *        joint that reports none.
 * @param kd receives 20 damping gains, as kp.
 * @param valid_mask receives bit j set for each joint j that reported gains.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device, kp, kd or
 *         valid_mask; the status of the hand's error otherwise (nothing
 *         written).
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_all_mit_params(KivoDevice* dev, float* kp, float* kd,
                                                uint32_t* valid_mask) KIVO_NOEXCEPT;

/**
 * Writes the MIT gains of every joint.
 *
 * @param dev the hand.
 * @param kp 20 stiffness gains in joint order, finite and not negative.
 * @param kd 20 damping gains, as kp.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device, kp or kd, or a
 *         refused pair (nothing sent); the status of the hand's error
 *         otherwise.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_set_all_mit_params(KivoDevice* dev, const float* kp, const float* kd) KIVO_NOEXCEPT;

/* ---- hand state ---- */

/**
 * The hand's side.
 *
 * @param dev the hand.
 * @param out receives 0 for a left hand, 1 for a right hand.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device or out, or for a
 *         hand that reports no side; the status of the hand's error
 *         otherwise.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_handedness(KivoDevice* dev, int32_t* out) KIVO_NOEXCEPT;

/**
 * The number of joint nodes online, from the communication diagnostics.
 *
 * @param dev the hand.
 * @param out receives 0..20.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device or out; the status
 *         of the hand's error otherwise.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_online_joints_count(KivoDevice* dev, uint8_t* out) KIVO_NOEXCEPT;

/**
 * Which fingertip sensors are on the bus.
 *
 * @param dev the hand.
 * @param out_online receives 5 bytes, thumb first, 1 online and 0 not.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device or out_online; the
 *         status of the hand's error otherwise.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_fingertip_online(KivoDevice* dev, uint8_t* out_online) KIVO_NOEXCEPT;

/**
 * The thumb's fingertip sensor information, read in chunks. The index,
 * middle, ring and pinky functions are the same for their finger.
 *
 * @param dev the hand.
 * @param out receives the record (the caller's, nothing to free).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device or out; the status
 *         of the hand's error otherwise.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_fingertip_thumb_info(KivoDevice* dev, KivoFingertipSensorInfo* out) KIVO_NOEXCEPT;

/**
 * The index finger's fingertip sensor information, as
 * kivo_hand_2_get_fingertip_thumb_info.
 *
 * @return as kivo_hand_2_get_fingertip_thumb_info.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_fingertip_index_info(KivoDevice* dev, KivoFingertipSensorInfo* out) KIVO_NOEXCEPT;

/**
 * The middle finger's fingertip sensor information, as
 * kivo_hand_2_get_fingertip_thumb_info.
 *
 * @return as kivo_hand_2_get_fingertip_thumb_info.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_fingertip_middle_info(KivoDevice* dev, KivoFingertipSensorInfo* out) KIVO_NOEXCEPT;

/**
 * The ring finger's fingertip sensor information, as
 * kivo_hand_2_get_fingertip_thumb_info.
 *
 * @return as kivo_hand_2_get_fingertip_thumb_info.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_fingertip_ring_info(KivoDevice* dev, KivoFingertipSensorInfo* out) KIVO_NOEXCEPT;

/**
 * The little finger's fingertip sensor information, as
 * kivo_hand_2_get_fingertip_thumb_info.
 *
 * @return as kivo_hand_2_get_fingertip_thumb_info.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_fingertip_pinky_info(KivoDevice* dev, KivoFingertipSensorInfo* out) KIVO_NOEXCEPT;

/**
 * The tactile state of the thumb's fingertip sensor: its status query, then
 * reads until it is no longer pending (about a second at most). The index,
 * middle, ring and pinky functions are the same for their finger.
 *
 * @param dev the hand.
 * @param out receives 2 values: the state, then the type (each 0 or 1).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device or out;
 *         KIVO_ERR_TIMEOUT while it stays pending; KIVO_ERR_NODE_OFFLINE for
 *         a sensor not on the bus; the status of the hand's error otherwise.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_fingertip_thumb_status(KivoDevice* dev, int32_t* out) KIVO_NOEXCEPT;

/**
 * The tactile state of the index finger's sensor, as
 * kivo_hand_2_get_fingertip_thumb_status.
 *
 * @return as kivo_hand_2_get_fingertip_thumb_status.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_fingertip_index_status(KivoDevice* dev, int32_t* out) KIVO_NOEXCEPT;

/**
 * The tactile state of the middle finger's sensor, as
 * kivo_hand_2_get_fingertip_thumb_status.
 *
 * @return as kivo_hand_2_get_fingertip_thumb_status.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_fingertip_middle_status(KivoDevice* dev, int32_t* out) KIVO_NOEXCEPT;

/**
 * The tactile state of the ring finger's sensor, as
 * kivo_hand_2_get_fingertip_thumb_status.
 *
 * @return as kivo_hand_2_get_fingertip_thumb_status.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_fingertip_ring_status(KivoDevice* dev, int32_t* out) KIVO_NOEXCEPT;

/**
 * The tactile state of the little finger's sensor, as
 * kivo_hand_2_get_fingertip_thumb_status.
 *
 * @return as kivo_hand_2_get_fingertip_thumb_status.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_fingertip_pinky_status(KivoDevice* dev, int32_t* out) KIVO_NOEXCEPT;

/**
 * The tactile state of one finger's sensor, as
 * kivo_hand_2_get_fingertip_thumb_status.
 *
 * @param dev the hand.
 * @param finger 0 thumb .. 4 pinky.
 * @param out_state receives the state (0 or 1).
 * @param out_type receives the type (0 or 1).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device, out_state or
 *         out_type, or a finger above 4; as
 *         kivo_hand_2_get_fingertip_thumb_status otherwise.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_tactile_status(KivoDevice* dev, uint8_t finger, int32_t* out_state,
                                            int32_t* out_type) KIVO_NOEXCEPT;

/* ---- device properties ---- */

/**
 * The hand's hardware version (property "hw_version"), as
 * kivo_glove_get_hw_version.
 *
 * @param dev the hand.
 * @param out receives major, minor and patch; the caller's record.
 * @return as kivo_glove_get_hw_version.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_hw_version(KivoDevice* dev, KivoHwVersion* out) KIVO_NOEXCEPT;

/**
 * The hand's network address (property "ip_address"), as kivo_glove_get_ip.
 *
 * @param dev the hand.
 * @param buf receives the text, its NUL and zero bytes up to buf_len; may be
 *        NULL to ask for the size.
 * @param buf_len the size of buf in bytes.
 * @param out_needed receives the size needed (length + 1); may be NULL.
 * @return as kivo_glove_get_ip.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_ip(KivoDevice* dev, char* buf, size_t buf_len, size_t* out_needed) KIVO_NOEXCEPT;

/**
 * The hand's data port (property "data_port"), as kivo_glove_get_port.
 *
 * @param dev the hand.
 * @param out receives the port.
 * @return as kivo_glove_get_port.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_port(KivoDevice* dev, uint16_t* out) KIVO_NOEXCEPT;

/**
 * Writes the hand's network address (property "ip_address"), as
 * kivo_glove_set_ip.
 *
 * @param dev the hand.
 * @param ip the address text, valid UTF-8; read during the call only.
 * @return as kivo_glove_set_ip.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_set_ip(KivoDevice* dev, const char* ip) KIVO_NOEXCEPT;

/**
 * Writes the hand's data port (property "data_port"), as
 * kivo_glove_set_port.
 *
 * @param dev the hand.
 * @param port the port.
 * @return as kivo_glove_set_port.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_set_port(KivoDevice* dev, uint16_t port) KIVO_NOEXCEPT;

/**
 * The hand's communication diagnostics (property "comm_diag/hand").
 *
 * @param dev the hand.
 * @param out receives the record (the caller's, nothing to free).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out (checked first);
 *         KIVO_ERR_PROTOCOL for a payload that does not decode; the status
 *         of kivo_dev_get otherwise.
 *
 * Threads: as kivo_hand_2_enable.
 */
KIVO_API int32_t kivo_hand_2_get_comm_diag(KivoDevice* dev, ZuveZaveCommunicationDiagnostics* out) KIVO_NOEXCEPT;

/* ---- flash log ---- */

/**
 * Copies the hand's flash log into a new JSON-lines file
 * "flash_{serial}_{local time}.jsonl" of a directory (an existing file is
 * never replaced: the name takes "-2", "-3", ... instead). One export per
 * hand at a time.
 *
 * @param dev the hand.
 * @param dir the directory, created when missing; NULL for the SDK's log
 *        directory ~/.kivo/logs.
 * @param out receives the file's path and the number of lines; the path is
 *        freed by kivo_hand_2_flash_log_export_free.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out (checked first), a
 *         NULL device or a non-UTF-8 dir; KIVO_ERR_TIMEOUT while another
 *         export of the hand runs, or when the log ring kept being
 *         overwritten; KIVO_ERR_PROTOCOL for a device that answers out of
 *         range, with its generic error or malformed data;
 *         KIVO_ERR_UNSUPPORTED for a device without a flash log;
 *         KIVO_ERR_INTERNAL for a file error; an SDK error's status
 *         otherwise. A failed export leaves no file.
 *
 * Threads: as kivo_hand_2_enable; blocks until the whole log is read.
 */
KIVO_API int32_t kivo_hand_2_export_flash_logs(KivoDevice* dev, const char* dir, KivoFlashLogExport* out) KIVO_NOEXCEPT;

/**
 * Frees the path of an export record, then sets it to NULL and count to 0
 * (the record itself is the caller's); a second call does nothing.
 *
 * @param out the record, or NULL (nothing happens).
 *
 * Threads: any thread.
 */
KIVO_API void kivo_hand_2_flash_log_export_free(KivoFlashLogExport* out) KIVO_NOEXCEPT;

/* ---- joint numbering and codes (no device) ---- */

/**
 * Describes a joint fault code of the hand from its fault catalogue.
 *
 * @param code the 16-bit code.
 * @param out receives the entry; zeroed first.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out; KIVO_ERR_NOT_FOUND
 *         for code 0 (no active error) and for a code the catalogue does not
 *         hold.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_hand_2_describe_error(uint16_t code, KivoErrorInfo* out) KIVO_NOEXCEPT;

/**
 * Takes a joint status word apart.
 *
 * @param status_word the word.
 * @param out receives the fields.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_hand_2_decode_joint_status(uint32_t status_word, KivoJointStatusFlags* out) KIVO_NOEXCEPT;

/**
 * The name of a finger: "thumb", "index", "middle", "ring" or "pinky".
 *
 * @param finger 0..4.
 * @param buf receives the name and its NUL; may be NULL to ask for the size.
 * @param buf_len the size of buf in bytes.
 * @param out_needed receives the size needed (length + 1); may be NULL.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a finger above 4;
 *         KIVO_ERR_BUFFER_TOO_SMALL when buf is NULL or too short.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_hand_2_finger_name(uint8_t finger, char* buf, size_t buf_len, size_t* out_needed) KIVO_NOEXCEPT;

/**
 * The label of a joint, "{finger}_S{segment}" (thumb_S1 for 0 up to pinky_S4
 * for 19), copied as kivo_hand_2_finger_name copies the name.
 *
 * @param joint 0..19.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a joint above 19;
 *         KIVO_ERR_BUFFER_TOO_SMALL when buf is NULL or too short.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_hand_2_joint_label(uint8_t joint, char* buf, size_t buf_len, size_t* out_needed) KIVO_NOEXCEPT;

/**
 * The bus node of a joint: j + j / 4 + 1.
 *
 * @param joint 0..19.
 * @param out_nid receives the node id.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out_nid or a joint above
 *         19.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_hand_2_joint_index_to_nid(uint8_t joint, uint8_t* out_nid) KIVO_NOEXCEPT;

/**
 * The joint of a bus node (nodes 1-4, 6-9, 11-14, 16-19, 21-24).
 *
 * @param nid the node id.
 * @param out_joint receives the joint index.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out_joint or a node that
 *         carries no joint.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_hand_2_nid_to_joint_index(uint8_t nid, uint8_t* out_joint) KIVO_NOEXCEPT;

/* ---- joint commands ---- */

/**
 * Opens a publisher of the hand's "joint_command" topic.
 *
 * @param dev the hand.
 * @param out_pub receives the publisher, closed with
 *        kivo_joint_command_publisher_close.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out_pub (checked first)
 *         or device; the status of the hand's error otherwise (no such
 *         topic, not publishable).
 *
 * Threads: any thread except the library's runtime threads.
 */
KIVO_API int32_t kivo_hand_2_joint_command_publish(KivoDevice* dev, KivoJointCommandPublisher** out_pub) KIVO_NOEXCEPT;

/**
 * Publishes one joint-command frame with the publisher's next sequence
 * number (0 first).
 *
 * @param pub the publisher.
 * @param cmds 20 commands in joint order; every value must be finite, else
 *        nothing is sent and the sequence number stays.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL pub or cmds, or a value
 *         that is not finite (the message names the first); the status of
 *         the send's error otherwise.
 *
 * Threads: any thread; several threads may share a publisher (each frame
 * takes its own sequence number).
 */
KIVO_API int32_t kivo_joint_command_publisher_send(KivoJointCommandPublisher* pub,
                                                   const KivoJointCommand* cmds) KIVO_NOEXCEPT;

/**
 * Closes a publisher and frees its handle.
 *
 * @param pub the publisher, or NULL (nothing happens).
 *
 * Threads: any thread, once no other call uses the publisher.
 */
KIVO_API void kivo_joint_command_publisher_close(KivoJointCommandPublisher* pub) KIVO_NOEXCEPT;

/* ---- typed subscriptions ----
 * As kivo_glove_subscribe_emf_poses: arguments checked in the order out_sub,
 * cb, dev; the subscription is closed with kivo_sub_close. */

/**
 * Subscribes the hand's joint states (topic "joint_states",
 * KivoJointStateFrame records computed by the library from the hand's own
 * stream "realtime_stream", one record per frame of it, so at its rate; a
 * hand without that stream is refused as kivo_sub_open says). Each entry
 * carries its joint's bus node (nid), position in radians, velocity in
 * rad/s and effort.
 *
 * @param dev the hand.
 * @param cb called with each record, on the subscription's own thread.
 * @param user_data passed to cb.
 * @param out_sub receives the subscription, closed with kivo_sub_close.
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_hand_2_subscribe_joint_states(const KivoDevice* dev, KivoJointStateFrameCallback cb,
                                                    void* user_data, KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Subscribes the hand's joint diagnostics (topic "joint_diagnostics",
 * KivoJointDiagnosticsFrame records computed from "realtime_stream" like the
 * joint states), as kivo_hand_2_subscribe_joint_states.
 *
 * @param out_sub receives the subscription, closed with kivo_sub_close.
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_hand_2_subscribe_joint_diagnostics(const KivoDevice* dev, KivoJointDiagnosticsFrameCallback cb,
                                                         void* user_data, KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Subscribes the hand's IMU (topic "imu", KivoImuData records, the hand's
 * own stream), as kivo_hand_2_subscribe_joint_states.
 *
 * @param out_sub receives the subscription, closed with kivo_sub_close.
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_hand_2_subscribe_imu(const KivoDevice* dev, KivoImuDataCallback cb, void* user_data,
                                           KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Subscribes the thumb's fingertip sensor data (topic
 * "fingertip/thumb/data", KivoFingertipSensorData records, the hand's own
 * stream), as kivo_hand_2_subscribe_joint_states; the
 * index, middle, ring and pinky functions are the same for their finger.
 *
 * @param out_sub receives the subscription, closed with kivo_sub_close.
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_hand_2_subscribe_fingertip_thumb_data(const KivoDevice* dev, KivoFingertipSensorDataCallback cb,
                                                            void* user_data, KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * The index finger's sensor data ("fingertip/index/data"), as
 * kivo_hand_2_subscribe_fingertip_thumb_data.
 *
 * @param out_sub receives the subscription, closed with kivo_sub_close.
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_hand_2_subscribe_fingertip_index_data(const KivoDevice* dev, KivoFingertipSensorDataCallback cb,
                                                            void* user_data, KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * The middle finger's sensor data ("fingertip/middle/data"), as
 * kivo_hand_2_subscribe_fingertip_thumb_data.
 *
 * @param out_sub receives the subscription, closed with kivo_sub_close.
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_hand_2_subscribe_fingertip_middle_data(const KivoDevice* dev, KivoFingertipSensorDataCallback cb,
                                                             void* user_data, KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * The ring finger's sensor data ("fingertip/ring/data"), as
 * kivo_hand_2_subscribe_fingertip_thumb_data.
 *
 * @param out_sub receives the subscription, closed with kivo_sub_close.
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_hand_2_subscribe_fingertip_ring_data(const KivoDevice* dev, KivoFingertipSensorDataCallback cb,
                                                           void* user_data, KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * The little finger's sensor data ("fingertip/pinky/data"), as
 * kivo_hand_2_subscribe_fingertip_thumb_data.
 *
 * @param out_sub receives the subscription, closed with kivo_sub_close.
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_hand_2_subscribe_fingertip_pinky_data(const KivoDevice* dev, KivoFingertipSensorDataCallback cb,
                                                            void* user_data, KivoSubscription** out_sub) KIVO_NOEXCEPT;

KIVO_C_END

#endif /* KIVO_SDK_C_HAND2_H */
