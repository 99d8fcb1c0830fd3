/*
 * Glove calibration: the glove's two calibration procedures.
 *
 * The hand-model calibration fits a personal hand model to poses the wearer
 * holds; it runs for minutes. It runs as a session on a worker thread of its
 * own: kivo_glove_calibration_start starts it, an optional callback receives
 * progress records, kivo_glove_calibration_cancel cancels it, and the host
 * collects the outcome once, by blocking (kivo_glove_calibration_wait) or by
 * polling (kivo_glove_calibration_try_finish). kivo_glove_calibrate is start,
 * wait and free in one call.
 *
 * The tactile calibration collects tactile frames while the wearer holds a
 * sequence of poses, trains the glove's tactile contact model on them and, on
 * request, installs it. It is one blocking call,
 * kivo_glove_calibrate_tactile_blocking, with optional callbacks for progress
 * and for the pose prompts, which can steer the run.
 *
 * Records handed to a callback belong to the library and are valid only
 * during that call. Result records belong to the caller; the strings and
 * arrays inside them are released by the record's free function, which sets
 * the pointers to NULL (so a second call does nothing).
 */
#ifndef KIVO_SDK_C_GLOVE_CALIBRATION_H
#define KIVO_SDK_C_GLOVE_CALIBRATION_H

#include <stdbool.h>

#include "kivo_sdk_c/common.h"
#include "kivo_sdk_c/user_info.h"

KIVO_C_BEGIN

/* ---- hand-model calibration ---- */

/* A hand-model calibration session; freed by kivo_glove_calibration_session_free. */
typedef struct KivoGloveCalibrationSession KivoGloveCalibrationSession;

/* Options of a hand-model calibration (16 bytes). */
typedef struct KivoGloveCalibrationOptions {
  bool skip_constraints; /* skip the pose constraint checks (default false) */
  double timeout_s;      /* time limit of the whole calibration in seconds (default 900) */
} KivoGloveCalibrationOptions;

/*
 * One diagnostic metric of a progress record (144 bytes). Each value follows
 * its presence flag, which is 1 when the metric has the key (the value may
 * still be absent, 0 or NULL, when it has another type).
 */
typedef struct KivoCalibrationMetric {
  uint8_t has_label;
  const char* label;
  uint8_t has_finger;
  const char* finger;
  uint8_t has_finger_b;
  const char* finger_b;
  uint8_t has_value;
  double value;
  uint8_t has_min;
  double min;
  uint8_t has_max;
  double max;
  uint8_t has_error;
  double error;
  uint8_t has_unit;
  const char* unit;
  uint8_t has_hint;
  const char* hint;
} KivoCalibrationMetric;

/* The step states of a progress record. */
enum {
  KIVO_CALIBRATION_STATE_OTHER = 0,
  KIVO_CALIBRATION_STATE_WAITING_MOVEMENT = 1,
  KIVO_CALIBRATION_STATE_WAITING_STABLE = 2,
  KIVO_CALIBRATION_STATE_COLLECTING = 3,
  KIVO_CALIBRATION_STATE_DONE = 4
};

/*
 * One progress record of a hand-model calibration (184 bytes). A field after
 * a has_ flag is meaningful only when the flag is 1; absent values are 0 or
 * NULL.
 */
typedef struct KivoGloveCalibrationProgress {
  uint8_t has_step_index;
  uint32_t step_index;
  uint8_t has_step_total;
  uint32_t step_total;
  uint8_t has_step_name;
  const char* step_name;
  uint8_t state;   /* KIVO_CALIBRATION_STATE_* */
  double progress; /* fraction 0..1 of the current step */
  uint8_t has_hold_elapsed;
  double hold_elapsed;
  uint8_t has_hold_target;
  double hold_target;
  uint8_t has_collect_elapsed;
  double collect_elapsed;
  uint8_t has_collect_target;
  double collect_target;
  uint8_t has_frames_collected;
  uint32_t frames_collected;
  uint8_t has_variance_ok;
  bool variance_ok;
  uint8_t has_constraints_ok;
  bool constraints_ok;
  uint8_t has_variance;
  double variance;
  uint8_t has_variance_target;
  double variance_target;
  const KivoCalibrationMetric* metrics; /* NULL when there are none */
  size_t metrics_len;
  const char* const* hints; /* the metrics' hint texts; NULL when there are none */
  size_t hints_len;
} KivoGloveCalibrationProgress;

/* A session's progress callback; the record is valid only during the call. */
typedef void (*KivoGloveCalibrationProgressCallback)(const KivoGloveCalibrationProgress* progress, void* user_data);

/* Frames collected for one pose (16 bytes). */
typedef struct KivoPoseFrames {
  char* pose_name; /* NULL in a tactile summary when the name held a NUL byte */
  uint32_t frames;
} KivoPoseFrames;

/* The outcome of a successful hand-model calibration (96 bytes). */
typedef struct KivoGloveCalibrationResult {
  uint32_t poses_collected;
  KivoPoseFrames* frames_per_pose; /* sorted by pose name (byte order); NULL when empty */
  size_t frames_per_pose_len;
  uint32_t handedness;   /* 0 left, 1 right */
  char* calibrated_urdf; /* path of the calibrated URDF */
  KivoUserInfo sdk_user; /* the SDK user the calibrated model was stored for */
} KivoGloveCalibrationResult;

/**
 * Writes the default options: skip_constraints false, timeout_s 900.
 *
 * @param out_options receives the defaults.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out_options.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_calibration_options_default(KivoGloveCalibrationOptions* out_options) KIVO_NOEXCEPT;

/**
 * Starts a hand-model calibration of a glove on a worker thread of its own
 * and returns once the worker runs.
 *
 * @param dev the glove.
 * @param options the options, or NULL for the defaults. timeout_s must be
 *        finite and positive and below 2^64 seconds; a limit beyond what a
 *        clock can reach never expires.
 * @param callback called with each progress record on an SDK thread, one
 *        call at a time; may be NULL. It may call
 *        kivo_glove_calibration_cancel on its own session, but not wait for,
 *        poll or free it.
 * @param user_data passed to the callback.
 * @param out_session receives the session (NULL on failure), owned by the
 *        caller until kivo_glove_calibration_session_free.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out_session or device or
 *         a bad timeout_s; KIVO_ERR_INTERNAL when the worker cannot start.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_glove_calibration_start(KivoDevice* dev, const KivoGloveCalibrationOptions* options,
                                              KivoGloveCalibrationProgressCallback callback, void* user_data,
                                              KivoGloveCalibrationSession** out_session) KIVO_NOEXCEPT;

/**
 * Waits for the session's outcome and takes it. An outcome is taken once:
 * every later wait or try_finish fails.
 *
 * @param session the session.
 * @param out_result receives the result on success (its strings and array
 *        are freed by kivo_glove_calibration_result_free); untouched on
 *        failure.
 * @return KIVO_OK; the calibration's failure status with its message as last
 *         error (KIVO_ERR_CANCELLED after a cancel, KIVO_ERR_TIMEOUT after
 *         the time limit, KIVO_ERR_INTERNAL for a result that cannot be
 *         read); KIVO_ERR_INVALID_ARG for a NULL argument, a call from the
 *         session's own callback, or an outcome already taken.
 *
 * Threads: any thread except the session's own callback; blocks until the
 * calibration ends.
 */
KIVO_API int32_t kivo_glove_calibration_wait(KivoGloveCalibrationSession* session,
                                             KivoGloveCalibrationResult* out_result) KIVO_NOEXCEPT;

/**
 * Takes the session's outcome if it is there, without blocking.
 *
 * @param session the session.
 * @param out_finished receives 1 when the outcome was taken, 0 while the
 *        calibration runs.
 * @param out_result receives the result as kivo_glove_calibration_wait
 *        gives it (freed by kivo_glove_calibration_result_free); untouched
 *        while running and on failure.
 * @return KIVO_OK (also while running); the outcome's status as
 *         kivo_glove_calibration_wait returns it.
 *
 * Threads: any thread except the session's own callback.
 */
KIVO_API int32_t kivo_glove_calibration_try_finish(KivoGloveCalibrationSession* session, bool* out_finished,
                                                   KivoGloveCalibrationResult* out_result) KIVO_NOEXCEPT;

/**
 * Requests cancellation: the calibration ends with KIVO_ERR_CANCELLED, which
 * wait or try_finish still collects. Cancelling twice, or a finished
 * session, has no effect.
 *
 * @param session the session.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL session.
 *
 * Threads: any thread, including the session's own callback.
 */
KIVO_API int32_t kivo_glove_calibration_cancel(KivoGloveCalibrationSession* session) KIVO_NOEXCEPT;

/**
 * Frees a session. A running calibration is cancelled; the call returns
 * after a progress callback running at that moment has returned, and no
 * callback follows. It does not wait for the calibration to wind down.
 *
 * @param session the session, or NULL (nothing happens). Not usable
 *        afterwards. Called from the session's own callback it is refused
 *        (the last error says so) and the session stays usable.
 *
 * Threads: any thread except the session's own callback.
 */
KIVO_API void kivo_glove_calibration_session_free(KivoGloveCalibrationSession* session) KIVO_NOEXCEPT;

/**
 * Frees the strings and the array of a result and sets them to NULL and 0;
 * the record itself stays with the caller.
 *
 * @param result the result, or NULL (nothing happens).
 *
 * Threads: any thread.
 */
KIVO_API void kivo_glove_calibration_result_free(KivoGloveCalibrationResult* result) KIVO_NOEXCEPT;

/**
 * Runs a hand-model calibration to its end: kivo_glove_calibration_start,
 * kivo_glove_calibration_wait and kivo_glove_calibration_session_free in
 * one call.
 *
 * @param dev the glove.
 * @param options as for kivo_glove_calibration_start.
 * @param callback as for kivo_glove_calibration_start.
 * @param user_data passed to the callback.
 * @param out_result receives the result on success (freed by
 *        kivo_glove_calibration_result_free).
 * @return as kivo_glove_calibration_start, then as
 *         kivo_glove_calibration_wait.
 *
 * Threads: any thread except the library's callback and runtime threads;
 * blocks until the calibration ends.
 */
KIVO_API int32_t kivo_glove_calibrate(KivoDevice* dev, const KivoGloveCalibrationOptions* options,
                                      KivoGloveCalibrationProgressCallback callback, void* user_data,
                                      KivoGloveCalibrationResult* out_result) KIVO_NOEXCEPT;

/* ---- tactile calibration ---- */

/* Options of a tactile calibration (32 bytes). */
typedef struct KivoTactileCalibrationOptions {
  float seconds_per_pose; /* positive and finite */
  uint32_t epochs;        /* at least 1 */
  bool install;           /* install the trained model */
  bool has_sensitivity;   /* pass sensitivity (only together with install) */
  double sensitivity;     /* positive and finite when has_sensitivity */
  double timeout_s;       /* time limit of the whole run in seconds; positive and finite */
} KivoTactileCalibrationOptions;

/* The states of a tactile progress record; any other is KIVO_TACTILE_STATE_OTHER. */
enum {
  KIVO_TACTILE_STATE_COLLECT = 0,
  KIVO_TACTILE_STATE_POSE_OK = 1,
  KIVO_TACTILE_STATE_CHECK = 2,
  KIVO_TACTILE_STATE_TRAIN = 3,
  KIVO_TACTILE_STATE_INSTALL = 4,
  KIVO_TACTILE_STATE_VERIFY = 5,
  KIVO_TACTILE_STATE_DONE = 6,
  KIVO_TACTILE_STATE_OTHER = 255
};

/* One progress record of a tactile calibration; absent numbers are 0, absent texts NULL. */
typedef struct KivoTactileCalibrationProgress {
  int32_t state;          /* KIVO_TACTILE_STATE_* */
  const char* state_name; /* the state as text */
  uint32_t step_index;
  uint32_t step_total;
  const char* step_name;
  float collect_elapsed;
  float collect_target;
  uint32_t frames_collected;
  uint32_t epoch;
  uint32_t epoch_total;
  float best_val;
} KivoTactileCalibrationProgress;

/* The kinds of a pose prompt. */
enum { KIVO_TACTILE_PROMPT_POSE_READY = 0, KIVO_TACTILE_PROMPT_POSE_REVIEW = 1, KIVO_TACTILE_PROMPT_OTHER = 255 };

/* The answers to a pose prompt; any other value aborts. */
enum { KIVO_TACTILE_PROMPT_CONTINUE = 0, KIVO_TACTILE_PROMPT_REPEAT = 1, KIVO_TACTILE_PROMPT_ABORT = 2 };

/* One pose prompt: before a pose is collected (ready) and after it (review). */
typedef struct KivoTactilePosePrompt {
  int32_t kind; /* KIVO_TACTILE_PROMPT_POSE_READY, _POSE_REVIEW or _OTHER */
  uint32_t step_index;
  uint32_t step_total;
  const char* step_name;
  float seconds_per_pose;
  uint32_t paired_frames;
  const char* const* warnings; /* NULL when there are none */
  size_t warnings_len;
} KivoTactilePosePrompt;

/* Returns 0 to go on; any other value cancels the run. */
typedef int32_t (*KivoTactileProgressCallback)(const KivoTactileCalibrationProgress* progress, void* user_data);
/* Returns KIVO_TACTILE_PROMPT_CONTINUE, _REPEAT (collect the pose again; at a review) or anything else to abort. */
typedef int32_t (*KivoTactilePromptCallback)(const KivoTactilePosePrompt* prompt, void* user_data);

/* The callbacks of a tactile calibration (32 bytes); either may be NULL. */
typedef struct KivoTactileCalibrationCallbacks {
  KivoTactileProgressCallback progress;
  void* progress_user_data;
  KivoTactilePromptCallback prompt;
  void* prompt_user_data;
} KivoTactileCalibrationCallbacks;

/* The summary of a tactile calibration (72 bytes), owned by the caller. */
typedef struct KivoTactileCalibrationSummary {
  uint64_t poses_collected;
  KivoPoseFrames* frames_per_pose; /* sorted by pose name (byte order); NULL when empty */
  size_t frames_per_pose_len;
  uint32_t epochs;
  float best_val_loss;
  uint64_t alive_taxels;
  float dead_pct; /* 0..100 */
  bool installed;
  char* model_dir; /* NULL when the result names none */
  bool has_verified_alive_taxels;
  uint64_t verified_alive_taxels; /* 0 unless has_verified_alive_taxels */
} KivoTactileCalibrationSummary;

/**
 * Runs a tactile calibration of a glove to its end on the calling thread.
 * Without callbacks the run goes through every pose by itself.
 *
 * @param dev the glove.
 * @param options the run's options (required).
 * @param callbacks the progress and prompt callbacks, or NULL for none. They
 *        run on the calling thread or on SDK threads; the prompt callback may
 *        block as long as the wearer needs.
 * @param out receives the summary (zeroed first, so it holds nothing to free
 *        after a failure); its strings and array are freed by
 *        kivo_tactile_calibration_summary_free.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument or an option out
 *         of range (also a timeout_s of 2^64 seconds or more) or a call from
 *         a runtime thread; KIVO_ERR_CANCELLED when a callback stopped the
 *         run; KIVO_ERR_TIMEOUT after the time limit (returned once the run
 *         has wound down); KIVO_ERR_PROTOCOL for a summary that cannot be
 *         read; the SDK's status for other failures (KIVO_ERR_INTERNAL when
 *         a tactile calibration of the glove is already running).
 *
 * Threads: any thread except the library's callback and runtime threads;
 * blocks for the whole run.
 */
KIVO_API int32_t kivo_glove_calibrate_tactile_blocking(KivoDevice* dev, const KivoTactileCalibrationOptions* options,
                                                       const KivoTactileCalibrationCallbacks* callbacks,
                                                       KivoTactileCalibrationSummary* out) KIVO_NOEXCEPT;

/**
 * Frees the pose names, the array and model_dir of a summary and sets them
 * to NULL and 0; the other fields and the record itself stay.
 *
 * @param summary the summary, or NULL (nothing happens).
 *
 * Threads: any thread.
 */
KIVO_API void kivo_tactile_calibration_summary_free(KivoTactileCalibrationSummary* summary) KIVO_NOEXCEPT;

KIVO_C_END

#endif /* KIVO_SDK_C_GLOVE_CALIBRATION_H */
