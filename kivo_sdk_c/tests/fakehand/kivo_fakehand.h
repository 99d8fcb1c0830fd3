/*
 * The control side of libkivo_sdk_c_fakehand.so, a test build of the C
 * interface whose first-generation hand is a fake: the library exports every
 * function of libkivo_sdk_c.so and these, and its SDK manager finds the fake
 * hand (and the fake tactile glove paired with it) where the real library
 * looks for USB devices. Nothing else is found by serial number or scanned;
 * devices reached by address are reached as usual.
 *
 * When the library is loaded a hand with a glove is plugged in, standing
 * still at zero, streaming nothing: kivo_hand_connect_sn with
 * kivo_fakehand_serial_number() connects it at once.
 *
 * Statuses are those of kivo_sdk_c.h: KIVO_OK, KIVO_ERR_INVALID_ARG for a
 * NULL pointer or a value out of range, KIVO_ERR_NOT_FOUND when no hand (or
 * no glove) is plugged in. Every function may be called from any thread.
 */
#ifndef KIVO_FAKEHAND_H
#define KIVO_FAKEHAND_H

#include <stdbool.h>
#include <stdint.h>

#include "kivo_sdk_c/common.h"

KIVO_C_BEGIN

/* The fake hand's serial number, "ZZH0000000000087" (static storage). */
KIVO_API const char* kivo_fakehand_serial_number(void) KIVO_NOEXCEPT;

/* Plugs in a new hand, with a glove when with_glove, in place of the ones
 * plugged in before (a session on those sees its device go away). The hand
 * holds its default object values and streams nothing. KIVO_ERR_INTERNAL
 * when the glove's pseudo-terminal cannot be made. */
KIVO_API int32_t kivo_fakehand_plug(bool with_glove) KIVO_NOEXCEPT;

/* Unplugs the hand and the glove: the bus is empty until the next plug, and
 * a session on them sees its device go away. */
KIVO_API void kivo_fakehand_unplug(void) KIVO_NOEXCEPT;

/* The hand streams its joint feedback (positions, efforts, fault words)
 * every period_us microseconds from now on; 0 stops the stream. */
KIVO_API int32_t kivo_fakehand_stream_feedback(uint32_t period_us) KIVO_NOEXCEPT;

/* The 20 joint angles the feedback reports from its next frame on, radians
 * in joint order (4 x finger + joint), as the SDK reads them back. */
KIVO_API int32_t kivo_fakehand_set_positions(const float radians[20]) KIVO_NOEXCEPT;

/* The motor fault word joint 0..19 reports from the next feedback frame on
 * (0 clears it). */
KIVO_API int32_t kivo_fakehand_set_fault(uint8_t joint, uint32_t word) KIVO_NOEXCEPT;

/* The value the hand holds in object (index, sub) of joint 0..19's block,
 * widened to 32 bits: what the host last wrote there, or its default. For
 * example (0x40, 0) is the control word (1 after kivo_hand_enable) and
 * (0x05, 0x13) the realtime rate in hertz as float bits.
 * KIVO_ERR_NOT_FOUND for an object the hand does not have. */
KIVO_API int32_t kivo_fakehand_joint_object(uint8_t joint, uint8_t index, uint8_t sub, uint32_t* out) KIVO_NOEXCEPT;

/* How many joint-target frames the plugged-in hand received. */
KIVO_API uint64_t kivo_fakehand_target_count(void) KIVO_NOEXCEPT;

/* The targets of the last of them, radians in joint order (to the hand's
 * resolution). KIVO_ERR_NOT_FOUND before the first. */
KIVO_API int32_t kivo_fakehand_last_target(float radians[20]) KIVO_NOEXCEPT;

/* Sets taxel 0..767 (24 rows of 32) of the glove's pressure image to
 * pressure and sends the image as the glove's next frame; the other taxels
 * keep what they were last pressed with. Frames count up from sequence 1.
 * KIVO_ERR_TIMEOUT, the image set but no frame sent, while the glove's last
 * frame is still unread (no host has the glove open, or it is behind). */
KIVO_API int32_t kivo_fakehand_press_taxel(uint16_t taxel, float pressure) KIVO_NOEXCEPT;

KIVO_C_END

#endif /* KIVO_FAKEHAND_H */
