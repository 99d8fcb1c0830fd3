/*
 * First-generation hand: a hand opened in this process on its own USB link
 * (kivo_hand_connect_sn, or kivo_connect by its serial number) and the
 * tactile glove paired with it. Joint enable and disable, fault clearing,
 * diagnostics, effort and soft limits, one-shot joint reads, the hand's and
 * the glove's properties, typed subscriptions to "joint/states",
 * "tactile/pressure_frame" and "tactile/status", a joint-command publisher,
 * the realtime joint controller and the finger and joint names.
 *
 * Joints: joint i (0-19) is joint i % 4 + 1 of finger i / 4; fingers 0-4 are
 * thumb, index, middle, ring and pinky. Positions are radians.
 *
 * The hand operations (enable to read_joint_state, joint_command_publish and
 * realtime_controller_open) need a first-generation hand: another device
 * gives KIVO_ERR_UNSUPPORTED, and after kivo_dev_disconnect they give
 * KIVO_ERR_DISCONNECTED ("hand session is closed (device was
 * disconnected)"). Enable to read_joint_state check the device before their
 * other arguments; the publisher and controller opens check their out
 * parameter first. The property getters check their out parameter first and
 * read the property through kivo_dev_get (whose status and message a NULL
 * device gets).
 *
 * Failures and their statuses. The hand operations (enable to
 * read_joint_state, the controller) give the driver's own statuses:
 * KIVO_ERR_TIMEOUT when the hand did not answer in time, KIVO_ERR_PROTOCOL
 * when a USB transfer failed, KIVO_ERR_DISCONNECTED when the session is
 * closed. The property
 * getters (hand and glove) and kivo_hand_joint_command_publisher_send go the
 * way of every device's GET and publish, which gives the hand's own failures
 * as KIVO_ERR_INTERNAL; their message tells them apart:
 *   "Internal error: Protocol error: timeout" - the hand or the glove did not
 *       answer in time;
 *   "Internal error: Protocol error: device disconnected" - a USB transfer
 *       failed or the glove's link was lost;
 *   "Internal error: Protocol error: device busy" - another process holds
 *       the hand;
 *   "Internal error: Protocol error: tactile_not_present" - a glove property
 *       without a paired glove (or after its link was lost).
 * When the hand's USB link fails (the hand is unplugged) its streams end
 * (status KIVO_SUB_ENDED), kivo_dev_is_connected turns false and the device
 * is removed as disconnected: from then on every call on it gives
 * KIVO_ERR_DISCONNECTED.
 *
 * Threads: the hand operations and the property getters wait for the hand on
 * the calling thread and refuse with KIVO_ERR_INVALID_ARG on the library's
 * runtime threads; the realtime controller's target, position and effort
 * calls never wait and allocate nothing of their own. Out parameters are written only on success (out_needed always).
 */
#ifndef KIVO_SDK_C_HAND_H
#define KIVO_SDK_C_HAND_H

#include <stdbool.h>

#include "kivo_sdk_c/comm_diagnostics.h"
#include "kivo_sdk_c/common.h"
#include "kivo_sdk_c/joint_command.h"
#include "kivo_sdk_c/pubsub.h"
#include "kivo_sdk_c/records.h"

KIVO_C_BEGIN

/* ---- records and handles ---- */

/* Identity of the paired tactile glove (property "tactile.device_info"). */
typedef struct KivoTactileGloveDeviceInfo {
  char serial[32];        /* UTF-8, NUL-terminated, cut at a character boundary, zero-filled */
  uint8_t hw_revision[4]; /* hardware revision bytes */
  uint8_t fw_version[4];  /* firmware version bytes */
} KivoTactileGloveDeviceInfo;

/* Link counters of the paired tactile glove (property "tactile.diagnostics"). */
typedef struct KivoTactileGloveDiagnostics {
  uint32_t uptime_ms;
  uint64_t frame_count;
  uint32_t crc_err_count;
  uint32_t dropout_count;
  uint32_t usb_reset_count;
} KivoTactileGloveDiagnostics;

/* One joint's diagnostics as the hand reports them. */
typedef struct ZuveZaveJointDiagnostics {
  float first_value;
  float second_value;
  uint32_t diagnostic_word;
} ZuveZaveJointDiagnostics;

/* A joint-command publisher of the first-generation hand; closed with
 * kivo_hand_joint_command_publisher_close. */
typedef struct ZuveZaveJointCommandPublisher ZuveZaveJointCommandPublisher;

/* The hand's realtime joint controller; closed with
 * kivo_hand_realtime_controller_close. */
typedef struct ZuveZaveRealtimeController ZuveZaveRealtimeController;

/* ---- connection ---- */

/**
 * Connects the first-generation hand with this serial number through the
 * process's SDK manager with the default options, pairing the tactile glove
 * of the same side when one is attached.
 *
 * @param sn the hand's serial number (UTF-8).
 * @param alias the name to register the device under; NULL gives "kivo_hand".
 * @param out receives a new device handle; release it with kivo_dev_release.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for NULL out, a NULL sn or bad UTF-8;
 *         the SDK's status otherwise (KIVO_ERR_NOT_FOUND: no such device).
 *
 * Threads: any thread except the library's runtime threads; blocks until
 * the hand is open.
 */
KIVO_API int32_t kivo_hand_connect_sn(const char* sn, const char* alias, KivoDevice** out) KIVO_NOEXCEPT;

/* ---- hand operations ---- */

/**
 * Enables every joint.
 *
 * @param dev a device handle of a first-generation hand.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device;
 *         KIVO_ERR_UNSUPPORTED for another kind of device;
 *         KIVO_ERR_DISCONNECTED after kivo_dev_disconnect; the driver's
 *         status otherwise (KIVO_ERR_TIMEOUT, KIVO_ERR_PROTOCOL, ...).
 *
 * Threads: any thread except the library's runtime threads; blocks until
 * the hand has answered.
 */
KIVO_API int32_t kivo_hand_enable(KivoDevice* dev) KIVO_NOEXCEPT;

/**
 * Disables every joint; the device as kivo_hand_enable takes it.
 *
 * @return as kivo_hand_enable.
 *
 * Threads: as kivo_hand_enable.
 */
KIVO_API int32_t kivo_hand_disable(KivoDevice* dev) KIVO_NOEXCEPT;

/**
 * Clears the faults of every joint; the device as kivo_hand_enable takes it.
 *
 * @return as kivo_hand_enable.
 *
 * Threads: as kivo_hand_enable.
 */
KIVO_API int32_t kivo_hand_clear_all_faults(KivoDevice* dev) KIVO_NOEXCEPT;

/**
 * Sets the effort limit of every joint (the hand keeps limit x 1000, cut
 * toward zero and held to 0..65535); the device as kivo_hand_enable takes it.
 *
 * @param limit the limit of every joint.
 * @return as kivo_hand_enable.
 *
 * Threads: as kivo_hand_enable.
 */
KIVO_API int32_t kivo_hand_set_all_effort_limit(KivoDevice* dev, float limit) KIVO_NOEXCEPT;

/**
 * Reads the effort limit of every joint; the device as kivo_hand_enable
 * takes it (checked before out).
 *
 * @param out receives 20 limits in joint order.
 * @return as kivo_hand_enable; KIVO_ERR_INVALID_ARG for a NULL out.
 *
 * Threads: as kivo_hand_enable.
 */
KIVO_API int32_t kivo_hand_get_all_effort_limit(KivoDevice* dev, float* out) KIVO_NOEXCEPT;

/**
 * Reads the soft position limits of every joint, in radians; the device as
 * kivo_hand_enable takes it (checked before the arrays).
 *
 * @param upper receives the 20 upper limits.
 * @param lower receives the 20 lower limits.
 * @return as kivo_hand_enable; KIVO_ERR_INVALID_ARG when either array is NULL.
 *
 * Threads: as kivo_hand_enable.
 */
KIVO_API int32_t kivo_hand_get_soft_limits(KivoDevice* dev, float* upper, float* lower) KIVO_NOEXCEPT;

/**
 * Reads every joint's two diagnostic values and diagnostic word; the device
 * as kivo_hand_enable takes it (checked before out).
 *
 * @param out receives 20 entries in joint order.
 * @return as kivo_hand_enable; KIVO_ERR_INVALID_ARG for a NULL out.
 *
 * Threads: as kivo_hand_enable.
 */
KIVO_API int32_t kivo_hand_get_all_diagnostics(KivoDevice* dev, ZuveZaveJointDiagnostics* out) KIVO_NOEXCEPT;

/**
 * Reads the joint positions once, in radians; the device as kivo_hand_enable
 * takes it (checked before positions).
 *
 * @param positions receives 20 positions in joint order.
 * @return as kivo_hand_enable; KIVO_ERR_INVALID_ARG for NULL positions;
 *         KIVO_ERR_PROTOCOL when the hand reports another count.
 *
 * Threads: as kivo_hand_enable.
 */
KIVO_API int32_t kivo_hand_read_joint_state(KivoDevice* dev, float* positions) KIVO_NOEXCEPT;

/* ---- properties ---- */

/**
 * The hand's input voltage in volts (property "input_voltage").
 *
 * @param dev the device, checked by kivo_dev_get after out.
 * @param out receives the value.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out; KIVO_ERR_PROTOCOL for
 *         a payload that does not decode; the status of kivo_dev_get
 *         otherwise (NULL device, no such property, device errors).
 *
 * Threads: any thread except the library's runtime threads; blocks until
 * the device has answered.
 */
KIVO_API int32_t kivo_hand_get_input_voltage(KivoDevice* dev, float* out) KIVO_NOEXCEPT;

/**
 * The hand's temperature in degrees Celsius (property "temperature"), as
 * kivo_hand_get_input_voltage.
 *
 * @return as kivo_hand_get_input_voltage.
 *
 * Threads: as kivo_hand_get_input_voltage.
 */
KIVO_API int32_t kivo_hand_get_temperature(KivoDevice* dev, float* out) KIVO_NOEXCEPT;

/**
 * The hand's side (property "handedness"): 0 right hand, 1 left hand; as
 * kivo_hand_get_input_voltage.
 *
 * @return as kivo_hand_get_input_voltage.
 *
 * Threads: as kivo_hand_get_input_voltage.
 */
KIVO_API int32_t kivo_hand_get_handedness(KivoDevice* dev, uint8_t* out) KIVO_NOEXCEPT;

/**
 * The packed main firmware version (property "firmware_version"), as
 * kivo_hand_get_input_voltage.
 *
 * @return as kivo_hand_get_input_voltage.
 *
 * Threads: as kivo_hand_get_input_voltage.
 */
KIVO_API int32_t kivo_hand_get_firmware_version(KivoDevice* dev, uint32_t* out) KIVO_NOEXCEPT;

/**
 * Copies the hand's product serial number (property "product_sn"); the
 * device as kivo_hand_get_input_voltage takes it (checked first).
 *
 * @param buf receives the text, its NUL and zero bytes up to buf_len; may be
 *        NULL to ask for the size.
 * @param buf_len the size of buf in bytes.
 * @param out_needed receives the text length + 1, also when the buffer is too
 *        small; may be NULL.
 * @return KIVO_OK; KIVO_ERR_BUFFER_TOO_SMALL when buf is NULL or too short;
 *         otherwise as kivo_hand_get_input_voltage.
 *
 * Threads: as kivo_hand_get_input_voltage.
 */
KIVO_API int32_t kivo_hand_get_product_sn(KivoDevice* dev, char* buf, size_t buf_len, size_t* out_needed) KIVO_NOEXCEPT;

/**
 * The paired glove's side byte (property "tactile.handedness"), as
 * kivo_hand_get_input_voltage; without a glove the device's error.
 *
 * @return as kivo_hand_get_input_voltage.
 *
 * Threads: as kivo_hand_get_input_voltage.
 */
KIVO_API int32_t kivo_hand_get_tactile_handedness(KivoDevice* dev, uint8_t* out) KIVO_NOEXCEPT;

/**
 * The paired glove's identity (property "tactile.device_info"), as
 * kivo_hand_get_input_voltage; free the record with
 * kivo_tactile_glove_device_info_free (which does nothing).
 *
 * @return as kivo_hand_get_input_voltage.
 *
 * Threads: as kivo_hand_get_input_voltage.
 */
KIVO_API int32_t kivo_hand_get_tactile_device_info(KivoDevice* dev, KivoTactileGloveDeviceInfo* out) KIVO_NOEXCEPT;

/**
 * The paired glove's link counters (property "tactile.diagnostics"), as
 * kivo_hand_get_input_voltage; free the record with
 * kivo_tactile_glove_diagnostics_free (which does nothing).
 *
 * @return as kivo_hand_get_input_voltage.
 *
 * Threads: as kivo_hand_get_input_voltage.
 */
KIVO_API int32_t kivo_hand_get_tactile_diagnostics(KivoDevice* dev, KivoTactileGloveDiagnostics* out) KIVO_NOEXCEPT;

/**
 * Whether a tactile glove is paired and streaming: the state of the first
 * "tactile/status" message (state 1), waited for up to one second. Without a
 * glove the answer (false) comes at once. The device as kivo_hand_enable
 * takes it (checked before out).
 *
 * @param out receives the answer.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device or out;
 *         KIVO_ERR_TIMEOUT when no status came within one second; the SDK's
 *         status when the device has no such topic or went away.
 *
 * Threads: any thread except the library's runtime threads; blocks up to
 * one second.
 */
KIVO_API int32_t kivo_hand_is_tactile_attached(KivoDevice* dev, bool* out) KIVO_NOEXCEPT;

/* ---- typed subscriptions ---- */

/**
 * Typed subscription to "joint/states" (positions, velocities and efforts at
 * 1000 Hz, from the hand's realtime controller, which it starts at 1000 Hz
 * when none runs); parameters as kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_hand_subscribe_joint_states(const KivoDevice* dev, ZuveZaveJointStatesCallback cb,
                                                  void* user_data, KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "tactile/pressure_frame" (the paired glove's 768
 * pressures per frame); parameters as kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_hand_subscribe_tactile_pressure_frame(const KivoDevice* dev, KivoTactileGloveFrameCallback cb,
                                                            void* user_data, KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to "tactile/status" (the paired glove's state, every
 * 50 ms; state 0 without a glove); parameters as
 * kivo_glove_subscribe_emf_poses.
 *
 * @return as kivo_glove_subscribe_emf_poses.
 *
 * Threads: as kivo_glove_subscribe_emf_poses.
 */
KIVO_API int32_t kivo_hand_subscribe_tactile_status(const KivoDevice* dev, KivoTactileGloveStatusCallback cb,
                                                    void* user_data, KivoSubscription** out_sub) KIVO_NOEXCEPT;

/* ---- joint commands ---- */

/**
 * Opens a publisher of the hand's "joint_command"; its sends are numbered
 * from 0. The device as kivo_hand_enable takes it (checked after out_pub).
 *
 * @param out_pub receives the publisher; close it with
 *        kivo_hand_joint_command_publisher_close.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out_pub; otherwise as
 *         kivo_hand_enable.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_hand_joint_command_publish(KivoDevice* dev,
                                                 ZuveZaveJointCommandPublisher** out_pub) KIVO_NOEXCEPT;

/**
 * Sends one command of 20 joints. The hand takes the positions as joint
 * targets; velocity and effort are carried along. Every call takes the next
 * sequence number, also one that fails.
 *
 * @param pub the publisher.
 * @param cmds 20 entries in joint order.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL pub or cmds; the SDK's
 *         status when the hand refuses the command (a non-finite position)
 *         or is gone.
 *
 * Threads: any thread; concurrent sends get distinct sequence numbers.
 */
KIVO_API int32_t kivo_hand_joint_command_publisher_send(ZuveZaveJointCommandPublisher* pub,
                                                        const KivoJointCommand* cmds) KIVO_NOEXCEPT;

/**
 * Closes the publisher of kivo_hand_joint_command_publish.
 *
 * @param pub the publisher, or NULL (nothing happens).
 *
 * Threads: any thread, not while another uses the publisher.
 */
KIVO_API void kivo_hand_joint_command_publisher_close(ZuveZaveJointCommandPublisher* pub) KIVO_NOEXCEPT;

/* ---- realtime joint controller ---- */

/**
 * Opens the hand's realtime joint controller at rate_hz, or shares the one
 * running at that rate (a "joint/states" subscription runs one at 1000 Hz).
 * The device as kivo_hand_enable takes it (checked after out).
 *
 * @param rate_hz the controller's rate in hertz.
 * @param out receives the controller; close it with
 *        kivo_hand_realtime_controller_close.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out or when a controller
 *         of another rate runs; otherwise as kivo_hand_enable.
 *
 * Threads: as kivo_hand_enable.
 */
KIVO_API int32_t kivo_hand_realtime_controller_open(KivoDevice* dev, double rate_hz,
                                                    ZuveZaveRealtimeController** out) KIVO_NOEXCEPT;

/**
 * Sends 20 joint targets in one frame; nothing is awaited and nothing is
 * allocated.
 *
 * @param ctrl the controller.
 * @param positions 20 targets in radians, in joint order.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL ctrl or positions and for
 *         a NaN or infinite target (nothing is sent then); the driver's
 *         status when the link failed.
 *
 * Threads: any thread; never blocks.
 */
KIVO_API int32_t kivo_hand_realtime_controller_set_target_position(ZuveZaveRealtimeController* ctrl,
                                                                   const float* positions) KIVO_NOEXCEPT;

/**
 * The latest 20 joint positions in radians (zeros before the first feedback
 * frame); the controller as kivo_hand_realtime_controller_set_target_position
 * takes it. Allocates nothing.
 *
 * @param out receives 20 positions in joint order.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL ctrl or out.
 *
 * Threads: any thread; never blocks.
 */
KIVO_API int32_t kivo_hand_realtime_controller_get_actual_position(ZuveZaveRealtimeController* ctrl,
                                                                   float* out) KIVO_NOEXCEPT;

/**
 * The latest 20 joint efforts; the controller as
 * kivo_hand_realtime_controller_set_target_position takes it. Allocates
 * nothing.
 *
 * @param out receives 20 efforts in joint order.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL ctrl or out;
 *         KIVO_ERR_UNSUPPORTED when the hand's firmware has no effort
 *         feedback.
 *
 * Threads: any thread; never blocks.
 */
KIVO_API int32_t kivo_hand_realtime_controller_get_actual_effort(ZuveZaveRealtimeController* ctrl,
                                                                 float* out) KIVO_NOEXCEPT;

/**
 * Closes the controller of kivo_hand_realtime_controller_open: it is detached
 * from the hand, also while a "joint/states" subscription still reads
 * through it.
 *
 * @param ctrl the controller, or NULL (nothing happens).
 *
 * Threads: any thread, not while another uses the controller.
 */
KIVO_API void kivo_hand_realtime_controller_close(ZuveZaveRealtimeController* ctrl) KIVO_NOEXCEPT;

/* ---- names ---- */

/**
 * Copies the name of a finger ("thumb", "index", "middle", "ring", "pinky").
 *
 * @param finger the finger, 0 to 4.
 * @param buf receives the name and its NUL; may be NULL to ask for the size.
 * @param buf_len the size of buf in bytes.
 * @param out_needed receives the name's length + 1 (also when the buffer is
 *        too small); may be NULL.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a finger above 4;
 *         KIVO_ERR_BUFFER_TOO_SMALL when buf is NULL or too short.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_hand_finger_name(uint8_t finger, char* buf, size_t buf_len, size_t* out_needed) KIVO_NOEXCEPT;

/**
 * Copies the label of a joint ("thumb_joint1" ... "pinky_joint4"), copied as
 * kivo_hand_finger_name copies a name.
 *
 * @param joint the joint, 0 to 19.
 * @return as kivo_hand_finger_name (joints above 19 refused).
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_hand_joint_label(uint8_t joint, char* buf, size_t buf_len, size_t* out_needed) KIVO_NOEXCEPT;

/* ---- record frees: the records own no memory; all four do nothing ---- */

/**
 * Frees a record of kivo_hand_get_tactile_device_info: nothing to do.
 *
 * @param info the record, or NULL.
 *
 * Threads: any thread.
 */
KIVO_API void kivo_tactile_glove_device_info_free(KivoTactileGloveDeviceInfo* info) KIVO_NOEXCEPT;

/**
 * Frees a record of kivo_hand_get_tactile_diagnostics: nothing to do.
 *
 * @param diagnostics the record, or NULL.
 *
 * Threads: any thread.
 */
KIVO_API void kivo_tactile_glove_diagnostics_free(KivoTactileGloveDiagnostics* diagnostics) KIVO_NOEXCEPT;

/**
 * Frees a record of kivo_glove_get_hw_version: nothing to do.
 *
 * @param version the record, or NULL.
 *
 * Threads: any thread.
 */
KIVO_API void kivo_hw_version_free(KivoHwVersion* version) KIVO_NOEXCEPT;

/**
 * Frees a second-generation hand's communication diagnostics record: nothing
 * to do.
 *
 * @param diagnostics the record, or NULL.
 *
 * Threads: any thread.
 */
KIVO_API void kivo_hand_communication_diagnostics_free(ZuveZaveCommunicationDiagnostics* diagnostics) KIVO_NOEXCEPT;

KIVO_C_END

#endif /* KIVO_SDK_C_HAND_H */
