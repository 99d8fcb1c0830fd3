/*
 * Publish and subscribe: raw subscriptions to a device topic or a global
 * topic with a host callback, stream-rate control, the typed subscriptions
 * to the global coordinate-frame topics, raw publishers and the list of
 * global topics.
 *
 * Threads: every subscription has a thread of its own (its pump), started
 * by the opening call. All callbacks of one subscription are made on that
 * thread, one at a time and in stream order; the first may come before the
 * opening call has returned. While a callback runs, that subscription
 * receives nothing; frames that arrive meanwhile wait, and a callback that
 * is too slow makes them overflow, reported as status 1 (lagged).
 *
 * A callback may call the library's functions that wait on the device (each
 * says so under Threads); its subscription receives nothing meanwhile. Those
 * functions refuse with KIVO_ERR_INVALID_ARG on the library's runtime
 * threads. A callback may close its own subscription and those of others
 * (see kivo_sub_close).
 */
#ifndef KIVO_SDK_C_PUBSUB_H
#define KIVO_SDK_C_PUBSUB_H

#include "kivo_sdk_c/common.h"
#include "kivo_sdk_c/records.h"
#include "kivo_sdk_c/topic_info.h"

KIVO_C_BEGIN

/*
 * The status byte of a subscription callback.
 * - KIVO_SUB_MESSAGE (0): one message; the stream goes on.
 * - KIVO_SUB_LAGGED (1): the subscriber fell behind and messages were
 *   skipped (a raw callback gets their number in `lagged`); the stream goes
 *   on with the oldest message still held.
 * - KIVO_SUB_ENDED (2): the stream ended: the device stream closed, the
 *   device went away or the subscription was closed. Last call.
 * - KIVO_SUB_ERROR (3): raw callbacks: the stream failed; last call. Typed
 *   callbacks also get it for a payload that does not decode into the
 *   record: that is NOT a last call, the next message is decoded as usual.
 * For statuses 1, 2 (unless caused by kivo_sub_close) and 3, kivo_last_error
 * called inside the callback gives the reason.
 */
typedef enum KivoSubStatus {
  KIVO_SUB_MESSAGE = 0,
  KIVO_SUB_LAGGED = 1,
  KIVO_SUB_ENDED = 2,
  KIVO_SUB_ERROR = 3
} KivoSubStatus;

/*
 * Raw subscription callback, called on the subscription's thread.
 * @param status    a KivoSubStatus value
 * @param data      status 0: the payload bytes in the topic's data format,
 *                  valid only during the call; NULL otherwise
 * @param len       status 0: the payload's length; 0 otherwise
 * @param reserved  always 0
 * @param lagged    status 1: the number of skipped messages; 0 otherwise
 * @param user_data the pointer given when opening, unchanged
 */
typedef void (*KivoSubCallback)(uint8_t status, const uint8_t* data, size_t len, uint64_t reserved, uint64_t lagged,
                                void* user_data);

/*
 * Typed subscription callbacks, one per record of kivo_sdk_c/records.h,
 * called on the subscription's thread. `msg` is non-NULL only for status 0
 * and points to a record owned by the library, valid only during the call.
 * Status 3 with `msg` NULL reports a payload that did not decode (the text
 * is in kivo_last_error); the stream goes on. Typed callbacks do not get the
 * number of skipped messages of status 1.
 */
typedef void (*KivoImuDataCallback)(uint8_t status, const KivoImuData* msg, void* user_data);
typedef void (*KivoPointCloudCallback)(uint8_t status, const KivoPointCloud* msg, void* user_data);
typedef void (*ZuveZaveSkeletonCallback)(uint8_t status, const ZuveZaveSkeleton* msg, void* user_data);
typedef void (*KivoTactileFrameCallback)(uint8_t status, const KivoTactileFrame* msg, void* user_data);
typedef void (*KivoTactileZonesCallback)(uint8_t status, const KivoTactileZones* msg, void* user_data);
typedef void (*KivoEmfPoseArrayCallback)(uint8_t status, const KivoEmfPoseArray* msg, void* user_data);
typedef void (*KivoTactileBinaryCallback)(uint8_t status, const KivoTactileBinary* msg, void* user_data);
typedef void (*KivoFingertipPosesCallback)(uint8_t status, const KivoFingertipPoses* msg, void* user_data);
typedef void (*KivoFrameTransformsCallback)(uint8_t status, const KivoFrameTransforms* msg, void* user_data);
typedef void (*KivoTactileResidualCallback)(uint8_t status, const KivoTactileResidual* msg, void* user_data);
typedef void (*ZuveZaveJointAnglesCallback)(uint8_t status, const ZuveZaveJointAngles* msg, void* user_data);
typedef void (*ZuveZaveJointStatesCallback)(uint8_t status, const ZuveZaveJointStates* msg, void* user_data);
typedef void (*KivoJointStateFrameCallback)(uint8_t status, const KivoJointStateFrame* msg, void* user_data);
typedef void (*KivoTactileGloveFrameCallback)(uint8_t status, const KivoTactileGloveFrame* msg, void* user_data);
typedef void (*KivoTactileGloveStatusCallback)(uint8_t status, const KivoTactileGloveStatus* msg, void* user_data);
typedef void (*KivoFingertipSensorDataCallback)(uint8_t status, const KivoFingertipSensorData* msg, void* user_data);
typedef void (*KivoJointDiagnosticsFrameCallback)(uint8_t status, const KivoJointDiagnosticsFrame* msg,
                                                  void* user_data);

/**
 * Subscribes to a topic of a device, or to a global topic, and starts the
 * subscription's thread, which calls `cb` for every message.
 *
 * A topic is either the device's own stream or computed inside the process
 * from other topics and values of the same device (its inputs): at most one
 * record per record of its first input stream, so at that stream's rate
 * ("tf_static", which has no input stream, once a second). A computed
 * topic whose inputs the device does not offer is refused here, with
 * kivo_last_error naming the missing input ("Dependency not met for virtual
 * resource ..."); one whose inputs are offered but do not stream opens and
 * stays silent. kivo_dev_list_topics lists the computed topics a device's
 * inputs allow; glove.h and hand2.h name each topic's inputs.
 *
 * @param dev the device, or NULL for a global topic (for example "tf").
 * @param topic the topic path, valid UTF-8; read during the call only.
 * @param cb the callback; must not be NULL.
 * @param user_data passed back to every call, never read by the library.
 * @param out_sub receives the subscription, owned by the caller until it is
 *        closed with kivo_sub_close (which frees it).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument or a string that
 *         is not UTF-8; KIVO_ERR_NOT_FOUND when the path is neither a public
 *         topic of the device nor a global topic; an SDK error's status when
 *         the subscription cannot be made; KIVO_ERR_INTERNAL when the
 *         subscription's thread cannot be started (nothing is left open).
 *         KIVO_ERR_INVALID_ARG also for a device topic opened on a library
 *         runtime thread.
 *
 * Threads: any thread except the library's runtime threads, where a device
 * topic is refused; a subscription callback may call it. The callbacks come
 * on the subscription's own thread.
 */
KIVO_API int32_t kivo_sub_open(const KivoDevice* dev, const char* topic, KivoSubCallback cb, void* user_data,
                               KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Closes a subscription and frees it.
 *
 * From any other thread: a subscription still running gets one last call
 * with status 2 on its own thread, and kivo_sub_close returns only after that
 * thread has ended: no callback follows.
 * From the subscription's own callback: the subscription stops, the call
 * returns at once and no further callback is made (not even status 2); the
 * subscription is freed when the running callback has returned. The last
 * error of the calling thread then says that it was closed from its own
 * callback.
 * From the callback of another subscription: the closed subscription stops
 * and gets its last call with status 2 on its own thread, as from any other
 * thread, but the call returns at once without waiting for it; the closed
 * subscription is freed on its own thread after that last call. So callbacks
 * may close each other's subscriptions, any number of them, without waiting
 * on one another.
 *
 * @param sub the subscription, or NULL (nothing happens). Not usable
 *        afterwards.
 *
 * Threads: any thread, including the library's callbacks, once per
 * subscription.
 */
KIVO_API void kivo_sub_close(KivoSubscription* sub) KIVO_NOEXCEPT;

/**
 * Asks the device for a new rate of the stream behind a device subscription.
 *
 * @param sub the subscription.
 * @param rate_hz the rate in hertz; 0 asks for the native rate; values above
 *        65535 are refused.
 * @param out_applied_hz receives the rate the device applied; may be NULL.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL sub, an out-of-range rate
 *         or a call from a library runtime thread; KIVO_ERR_UNSUPPORTED for a
 *         global subscription or a stream without rate control; an SDK
 *         error's status otherwise.
 *
 * Threads: any thread except the library's runtime threads, where it is
 * refused; blocks until the device has answered. A subscription callback may
 * call it (that subscription receives nothing while the call waits).
 */
KIVO_API int32_t kivo_sub_set_rate(KivoSubscription* sub, uint32_t rate_hz, uint16_t* out_applied_hz) KIVO_NOEXCEPT;

/**
 * Typed subscription to the global topic "tf" (coordinate-frame transforms),
 * merged over the connected gloves: per record one transform from the parent
 * frame "waist" to the glove's wrist frame ("l_wrist" or "r_wrist"), made
 * from the glove's "imu_data/palm" (so at the palm IMU's rate) and its
 * "hand_side", with the parameters "visualization.waist_to_wrist_offset.*".
 * Translations in metres, rotations as x, y, z, w.
 *
 * @param cb the typed callback; must not be NULL.
 * @param user_data passed back to every call, never read by the library.
 * @param out_sub receives the subscription, owned by the caller until it is
 *        closed with kivo_sub_close (which frees it).
 * @return as kivo_sub_open.
 *
 * Threads: as kivo_sub_open.
 */
KIVO_API int32_t kivo_subscribe_tf(KivoFrameTransformsCallback cb, void* user_data,
                                   KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Typed subscription to the global topic "tf_static" (fixed transforms):
 * the fixed frames of each connected glove's hand model, from its
 * "hand_side", published once a second and rebuilt when the hand model
 * changes; parameters as kivo_subscribe_tf.
 *
 * @return as kivo_sub_open.
 *
 * Threads: as kivo_sub_open.
 */
KIVO_API int32_t kivo_subscribe_tf_static(KivoFrameTransformsCallback cb, void* user_data,
                                          KivoSubscription** out_sub) KIVO_NOEXCEPT;

/**
 * Opens a raw publisher on a topic of a device.
 *
 * @param dev the device.
 * @param topic the topic path, valid UTF-8; read during the call only.
 * @param out_pub receives the publisher, owned by the caller until it is
 *        closed with kivo_pub_close (which frees it).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument or a string that
 *         is not UTF-8; the SDK error's status when the topic cannot be
 *         published (no such topic, no publish access, or a link that does
 *         not publish).
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_pub_open(const KivoDevice* dev, const char* topic, KivoPublisher** out_pub) KIVO_NOEXCEPT;

/**
 * Publishes one payload, sent as it is (the caller encodes it).
 *
 * @param pub the publisher.
 * @param data the payload, read during the call only; may be NULL when len
 *        is 0 (an empty payload).
 * @param len its length.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL publisher or NULL data
 *         with a non-zero length; the SDK error's status when sending fails.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_pub_send(KivoPublisher* pub, const uint8_t* data, size_t len) KIVO_NOEXCEPT;

/**
 * Closes a publisher and frees it.
 *
 * @param pub the publisher, or NULL (nothing happens). Not usable afterwards.
 *
 * Threads: any thread, once no other thread uses the publisher.
 */
KIVO_API void kivo_pub_close(KivoPublisher* pub) KIVO_NOEXCEPT;

/**
 * The global topics offered by the connected devices.
 *
 * @param out receives an array of *out_count entries with is_global 1 (with
 *        none, a non-NULL pointer that must not be read), owned by the
 *        caller: free it with kivo_topic_array_free(*out, *out_count).
 * @param out_count receives the number of entries.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG when an out parameter is NULL.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_list_global_topics(KivoTopicInfo** out, size_t* out_count) KIVO_NOEXCEPT;

KIVO_C_END

#endif /* KIVO_SDK_C_PUBSUB_H */
