/*
 * Retargeting sessions: human hand keypoints to the joint positions of a
 * robot hand, frame by frame, with the built-in configuration and robot model
 * of either hand generation. Pure computation: no device is involved and no
 * file is read.
 *
 * A session keeps state between frames: each step is warm-started from the
 * previous one and its output is smoothed with the previous output; reset
 * makes the next step a first frame again.
 *
 * Input: the 21 keypoints of a hand tracker (the MediaPipe Hands layout) in
 * the tracker's own frame. Each frame is first moved into a frame fixed to
 * the hand (origin at the wrist, axes from the palm through the wrist and
 * the bases of the index and middle fingers), so moving or turning the
 * whole hand in the tracker's frame does not change the result. Scale and
 * handedness do matter: the keypoints must be in metres (the configuration's
 * offsets and pinch distances are), and they must be those of the hand side
 * the session was created for: the side orients the hand frame, and a hand
 * of the other side is not detected, it gives wrong joints.
 */
#ifndef KIVO_SDK_C_RETARGET_H
#define KIVO_SDK_C_RETARGET_H

#include "kivo_sdk_c/common.h"

KIVO_C_BEGIN

/* A retargeting session; freed by kivo_retarget_session_free. */
typedef struct KivoRetargetSession KivoRetargetSession;

/**
 * Creates a retargeting session for a hand generation and a hand side.
 *
 * @param hand_model 0 the first-generation hand, 1 the second-generation hand.
 * @param handedness 0 the left hand, 1 the right hand.
 * @param out_session receives the session (NULL on failure), owned by the
 *        caller until it is freed with kivo_retarget_session_free.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out_session, a hand model
 *         or a handedness above 1; KIVO_ERR_INTERNAL when the built-in
 *         configuration or model cannot be used.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_retarget_session_create(uint32_t hand_model, uint32_t handedness,
                                              KivoRetargetSession** out_session) KIVO_NOEXCEPT;

/**
 * Retargets one frame: 21 keypoints in metres (wrist; then thumb, index,
 * middle, ring and little finger, four points each from the finger's base to
 * its tip), to the robot hand's 20 joint positions in radians, in the
 * model's joint order (finger by finger, each from the palm outwards).
 *
 * @param session the session.
 * @param keypoints 63 values, x, y, z of each keypoint in turn; read during
 *        the call only.
 * @param qpos_out room for 20 values, written only on success.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument;
 *         KIVO_ERR_ALGORITHM for keypoints that cannot be retargeted, which
 *         leave the session as it was: a value that is not finite, or points
 *         from which no hand frame can be built (all at one place, or the
 *         wrist on the middle finger's base); kivo_last_error says which
 *         check refused the frame.
 *
 * Threads: any thread; steps and resets of one session are serialised, each
 * seeing the state the one before left. The session must not be freed while
 * a call on it runs.
 */
KIVO_API int32_t kivo_retarget_session_step(KivoRetargetSession* session, const float* keypoints,
                                            float* qpos_out) KIVO_NOEXCEPT;

/**
 * Makes the session forget its previous frame: the next step is a first
 * frame, as on a new session.
 *
 * @param session the session.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL session.
 *
 * Threads: any thread, serialised with the session's steps.
 */
KIVO_API int32_t kivo_retarget_session_reset(KivoRetargetSession* session) KIVO_NOEXCEPT;

/**
 * Frees a session.
 *
 * @param session the session, or NULL (nothing happens). Not usable
 *        afterwards.
 *
 * Threads: any thread, once per session, when no call on it runs.
 */
KIVO_API void kivo_retarget_session_free(KivoRetargetSession* session) KIVO_NOEXCEPT;

KIVO_C_END

#endif /* KIVO_SDK_C_RETARGET_H */
