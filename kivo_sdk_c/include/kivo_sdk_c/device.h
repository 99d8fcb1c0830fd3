/*
 * Device family: what every connected device offers through its KivoDevice
 * handle: identity, connection state, disconnect and release, actions, GET
 * and SET of a path with raw payload bytes, and its parameter and topic
 * lists.
 *
 * Payload bytes are the value of a path in the data format of the device's
 * resource; this family neither encodes nor decodes them. Almost every
 * resource uses postcard, the default data format: u8 and i8 are one byte,
 * wider integers unsigned LEB128 varints (signed ones zigzag-encoded first),
 * floats 4 or 8 little-endian bytes, a bool one byte 0 or 1, a string its
 * length as a varint then its UTF-8 bytes, and a record its fields in order.
 * A u16 parameter such as the glove's rate/imu_native set to 300, for
 * example, travels as the two bytes AC 02:
 *
 *   const uint8_t value[] = {0xAC, 0x02};
 *   kivo_dev_set(dev, "rate/imu_native", value, sizeof value);
 *
 * and kivo_dev_get of the same path returns those two bytes. A resource
 * whose data format is JSON carries its value as UTF-8 JSON text instead.
 */
#ifndef KIVO_SDK_C_DEVICE_H
#define KIVO_SDK_C_DEVICE_H

#include <stdbool.h>

#include "kivo_sdk_c/common.h"
#include "kivo_sdk_c/topic_info.h"

KIVO_C_BEGIN

/*
 * One parameter of a device. 16 bytes, alignment 8. Arrays of these come
 * from kivo_dev_list_params and are freed with kivo_param_array_free.
 */
typedef struct KivoParamInfo {
  char* path;       /* the parameter path, NUL-terminated; NULL when the path holds a NUL byte */
  uint8_t readable; /* 1 when it can be read (kivo_dev_get) */
  uint8_t writable; /* 1 when it can be written (kivo_dev_set) */
} KivoParamInfo;

/**
 * The device's name: the alias it was connected under.
 *
 * @param dev the device.
 * @param buf where the name goes: at most len - 1 bytes (cut by bytes, which
 *        may split a UTF-8 character) and a NUL.
 * @param len the size of buf; 0 writes nothing and asks for the full length.
 * @return the number of bytes written before the NUL, or with len 0 the full
 *         length (a result of len - 1 may mean the name was cut; ask again
 *         with len 0); KIVO_ERR_INVALID_ARG for a NULL device, or a NULL buf
 *         with len not 0.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_dev_device_name(const KivoDevice* dev, char* buf, size_t len) KIVO_NOEXCEPT;

/**
 * The device's serial number, copied as kivo_dev_device_name copies the name.
 *
 * @param dev the device.
 * @return as kivo_dev_device_name.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_dev_serial_number(const KivoDevice* dev, char* buf, size_t len) KIVO_NOEXCEPT;

/**
 * The device type the device reported, as "0x" and four uppercase hexadecimal
 * digits ("0x00FE"), or the empty text when it reported none; copied as
 * kivo_dev_device_name copies the name.
 *
 * @param dev the device.
 * @return as kivo_dev_device_name.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_dev_model(const KivoDevice* dev, char* buf, size_t len) KIVO_NOEXCEPT;

/**
 * How the device is reached.
 *
 * @param dev the device.
 * @return 0 UDP, 1 USB (serial port, or the first-generation hand's own
 *         link), 2 Zenoh. A NULL device also gives 0, with a last error.
 *
 * Threads: any thread.
 */
KIVO_API uint8_t kivo_dev_transport(const KivoDevice* dev) KIVO_NOEXCEPT;

/**
 * Whether the device's connection is up.
 *
 * @param dev the device.
 * @return true while connected; false after a disconnect or a lost link, and
 *         for a NULL device (with a last error).
 *
 * Threads: any thread.
 */
KIVO_API bool kivo_dev_is_connected(const KivoDevice* dev) KIVO_NOEXCEPT;

/**
 * Disconnects the device and removes it from the process's registry. The
 * handle stays valid and must still be released; further operations on it
 * fail (usually with KIVO_ERR_DISCONNECTED).
 *
 * @param dev the device.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device or a call from a
 *         library runtime thread; another status when the
 *         disconnect fails.
 *
 * Threads: any thread except the library's runtime threads, where it is
 * refused; a subscription callback may call it (that subscription receives
 * nothing while the call waits).
 */
KIVO_API int32_t kivo_dev_disconnect(KivoDevice* dev) KIVO_NOEXCEPT;

/**
 * Frees the handle. It does not disconnect the device, which stays usable by
 * the subscriptions and publishers that hold it until kivo_dev_disconnect.
 *
 * @param dev the handle, or NULL (nothing happens). Not usable afterwards.
 *
 * Threads: any thread, once no other thread uses the handle.
 */
KIVO_API void kivo_dev_release(KivoDevice* dev) KIVO_NOEXCEPT;

/**
 * Runs a device action (for example "reboot"); blocks until the device has
 * answered.
 *
 * @param dev the device.
 * @param action the action's name, valid UTF-8. A name that is one of the
 *        device's topics (and none of its parameters) is refused before any
 *        traffic.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL pointer, a string that is
 *         not UTF-8 or a call from a library runtime thread;
 *         KIVO_ERR_NOT_FOUND for an unknown action or a topic;
 *         KIVO_ERR_UNSUPPORTED for a path that is not an action; another
 *         status from the device.
 *
 * Threads: any thread except the library's runtime threads, where it is
 * refused; a subscription callback may call it (that subscription receives
 * nothing while the call waits).
 */
KIVO_API int32_t kivo_dev_execute(KivoDevice* dev, const char* action) KIVO_NOEXCEPT;

/**
 * Reads the current value of a parameter path as payload bytes; blocks until
 * the device has answered.
 *
 * The device's own parameters come from the device. The parameters the SDK
 * keeps for the current user ("calibration.hand_model_path",
 * "algorithms.tactile_binary.sensitivity", ..., listed by
 * kivo_dev_list_params after the device's own) come from the SDK, in the
 * postcard form of their type: a string for a text (the hand-model path,
 * "hand_model_content"), 8 little-endian bytes for a number (the
 * sensitivity), a varint count then 8 bytes per number for a list (the
 * waist-to-wrist offsets); one that holds no value is KIVO_ERR_NOT_FOUND.
 * They read what the device family's typed functions wrote and the other way
 * round.
 *
 * @param dev the device.
 * @param path the parameter path, dotted or slashed ("rate.imu_native"),
 *        valid UTF-8. A path that is one of the device's topics (and none of
 *        its parameters), with or without a leading '/', is refused with
 *        KIVO_ERR_NOT_FOUND before any traffic.
 * @param out_data receives the bytes on success: a buffer of exactly
 *        *out_len bytes owned by the caller, freed with
 *        kivo_buffer_free(*out_data, *out_len).
 * @param out_len receives the number of bytes.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL pointer, a string that is
 *         not UTF-8 or a call from a library runtime thread;
 *         KIVO_ERR_NOT_FOUND for an unknown path or a topic; another status
 *         from the device or the link. Nothing is written on failure.
 *
 * Threads: any thread except the library's runtime threads, where it is
 * refused; a subscription callback may call it (that subscription receives
 * nothing while the call waits).
 */
KIVO_API int32_t kivo_dev_get(KivoDevice* dev, const char* path, uint8_t** out_data, size_t* out_len) KIVO_NOEXCEPT;

/**
 * Writes payload bytes to a parameter path; blocks until the device has
 * answered.
 *
 * @param dev the device.
 * @param path as for kivo_dev_get (topics are refused the same way).
 * @param data the payload, read during the call only; NULL with len 0 writes
 *        an empty payload.
 * @param len the payload's length.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL device or path, NULL data
 *         with len not 0, a string that is not UTF-8 or a call from a library
 *         runtime thread; KIVO_ERR_NOT_FOUND for an unknown path
 *         or a topic; another status from the device or the link.
 *
 * A parameter the SDK keeps (see kivo_dev_get) takes the postcard form of its
 * type, whole (KIVO_ERR_PROTOCOL otherwise), and is stored as the device
 * family's typed setter stores it: with the same checks (the hand-model path
 * must name a readable file, for a named SDK user), and written to the
 * user's parameter file before the call returns, a failed write keeping the
 * previous value and returning its error. "hand_model_content" lives for the
 * session only, and a store whose parameter file could not be read, or that
 * has no SDK user, keeps what is set in memory only.
 *
 * Threads: any thread except the library's runtime threads, where it is
 * refused; a subscription callback may call it (that subscription receives
 * nothing while the call waits).
 */
KIVO_API int32_t kivo_dev_set(KivoDevice* dev, const char* path, const uint8_t* data, size_t len) KIVO_NOEXCEPT;

/**
 * The device's parameters that can be read or written, in the SDK's order
 * (the device's own, then those the SDK computes or keeps for the user, which
 * kivo_dev_get and kivo_dev_set serve from the SDK). Nothing goes to the
 * device.
 *
 * @param dev the device.
 * @param out receives the array; with no parameters a non-NULL pointer that
 *        must not be read. Free it with kivo_param_array_free(*out, *out_count).
 * @param out_count receives the number of entries.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL pointer.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_dev_list_params(const KivoDevice* dev, KivoParamInfo** out, size_t* out_count) KIVO_NOEXCEPT;

/**
 * The device's own topics and the topics the SDK computes for it, in the
 * SDK's order; global topics (see kivo_list_global_topics) are left out, so
 * every entry has is_global 0. A computed topic is listed only when the
 * device offers all of its inputs (see kivo_sub_open). Nothing goes to the
 * device.
 *
 * @param dev the device.
 * @param out receives the array; with no topics a non-NULL pointer that must
 *        not be read. Free it with kivo_topic_array_free(*out, *out_count).
 * @param out_count receives the number of entries.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL pointer.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_dev_list_topics(const KivoDevice* dev, KivoTopicInfo** out, size_t* out_count) KIVO_NOEXCEPT;

/**
 * Frees a parameter array and its paths.
 *
 * @param array the array, or NULL (nothing happens).
 * @param count the count that came with it; 0 does nothing.
 *
 * Threads: any thread.
 */
KIVO_API void kivo_param_array_free(KivoParamInfo* array, size_t count) KIVO_NOEXCEPT;

/**
 * Frees a topic array and its paths.
 *
 * @param array the array, or NULL (nothing happens).
 * @param count the count that came with it; 0 does nothing.
 *
 * Threads: any thread.
 */
KIVO_API void kivo_topic_array_free(KivoTopicInfo* array, size_t count) KIVO_NOEXCEPT;

KIVO_C_END

#endif /* KIVO_SDK_C_DEVICE_H */
