/* The C interface as a C11 host uses it: only the public header and the
 * shared library. Prints each failed check and exits non-zero when any
 * failed. */
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kivo_sdk_c.h"

/* Drives the public C functions without a device and checks status codes, output records and the
   last-error text. Checks don't stop the run: a failed one is printed and counted here, and main
   turns the count into the exit code. Many checks read kivo_last_error right after the failing
   call, since the next failure on the same thread replaces the text. The concurrent start-up test
   has to run first, while no other call has initialised the library yet. */
static int g_failures = 0;

/* Evaluates the condition once and carries on after a failure, so calls with side effects may
   stand inside it. The do/while wrapper makes it a single statement, which keeps it correct under
   an if without braces. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                            \
    }                                                                          \
  } while (0)

/* Accepts a NULL text and treats it as a mismatch, so a missing error message fails the check
   instead of crashing strcmp. */
static int text_is(const char* s, const char* expected) { return s != NULL && strcmp(s, expected) == 0; }

/* A failure with a known message: a NULL out record. */
static int32_t fail_null_out(void) { return kivo_describe_error("11-20-0001", NULL); }

/* A different failure: a NULL code. */
static int32_t fail_null_code(void) {
  /* A real record is passed so that the NULL code is the only thing wrong with the call. */
  KivoErrorInfo info;
  return kivo_describe_error(NULL, &info);
}

static int32_t succeed(void) {
  KivoErrorInfo info;
  /* The same code as in fail_null_out, here with the E- prefix, which the parser also accepts. */
  return kivo_describe_error("E-11-20-0001", &info);
}

static void* fresh_thread_reads_null(void* arg) {
  (void)arg;
  /* A thread that has made no failing call has no text, whatever other threads did before. */
  CHECK(kivo_last_error() == NULL);
  return NULL;
}

/* Hand-shake between the two threads: m guards both flags and cv signals a change of either. It
   lives on the stack of test_last_error, which joins both threads before destroying it. */
struct Exchange {
  pthread_mutex_t m;
  pthread_cond_t cv;
  int a_failed;
  int b_read;
};

/* Thread A fails and then waits until B has read its own slot. */
static void* thread_a(void* arg) {
  struct Exchange* x = (struct Exchange*)arg;
  /* The failure happens before a_failed is set, so B can't look at its own slot until A's text
     exists. */
  CHECK(fail_null_out() == KIVO_ERR_INVALID_ARG);
  pthread_mutex_lock(&x->m);
  x->a_failed = 1;
  pthread_cond_broadcast(&x->cv);
  while (!x->b_read) pthread_cond_wait(&x->cv, &x->m);
  pthread_mutex_unlock(&x->m);
  /* By now B has failed with a different message, so this shows that A's text was not overwritten. */
  CHECK(text_is(kivo_last_error(), "kivo_describe_error: NULL out"));
  return NULL;
}

/* Thread B, after A's failure: sees nothing, then only its own text. */
static void* thread_b(void* arg) {
  struct Exchange* x = (struct Exchange*)arg;
  /* The flag is tested before waiting, so B goes straight on if A signalled before B started; the
     loop also covers spurious wake-ups. */
  pthread_mutex_lock(&x->m);
  while (!x->a_failed) pthread_cond_wait(&x->cv, &x->m);
  pthread_mutex_unlock(&x->m);
  /* A has failed already, so a slot shared by the process would show A's text here. */
  CHECK(kivo_last_error() == NULL);
  CHECK(fail_null_code() == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "null string pointer"));
  pthread_mutex_lock(&x->m);
  /* Set only after B has failed and read its own text, so A's final check runs with both messages
     in existence. */
  x->b_read = 1;
  pthread_cond_broadcast(&x->cv);
  pthread_mutex_unlock(&x->m);
  return NULL;
}

static void test_last_error(void) {
  pthread_t t;
  CHECK(pthread_create(&t, NULL, fresh_thread_reads_null, NULL) == 0);
  pthread_join(t, NULL);

  /* Failure, success, read: the failure's text. */
  CHECK(fail_null_out() == KIVO_ERR_INVALID_ARG);
  CHECK(succeed() == KIVO_OK);
  /* A successful call does not clear the text. Callers must look at the status first, because an
     old message may still be there. */
  CHECK(text_is(kivo_last_error(), "kivo_describe_error: NULL out"));

  /* Two failures: the second text. */
  CHECK(fail_null_out() == KIVO_ERR_INVALID_ARG);
  CHECK(fail_null_code() == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "null string pointer"));

  /* Threads never see each other's texts. */
  struct Exchange x;
  /* Mutex, condition and flags are set up before either thread starts, as both use them at once. */
  pthread_mutex_init(&x.m, NULL);
  pthread_cond_init(&x.cv, NULL);
  x.a_failed = 0;
  x.b_read = 0;
  pthread_t a, b;
  CHECK(pthread_create(&a, NULL, thread_a, &x) == 0);
  CHECK(pthread_create(&b, NULL, thread_b, &x) == 0);
  pthread_join(a, NULL);
  pthread_join(b, NULL);
  pthread_cond_destroy(&x.cv);
  pthread_mutex_destroy(&x.m);
  /* The main thread's text from the two-failure check above is still there after A and B failed on
     their own threads. */
  CHECK(text_is(kivo_last_error(), "null string pointer"));
}

static void test_describe_error(void) {
  KivoErrorInfo info;
  /* Filled with a non-zero pattern so that members the call doesn't write can't look right by
     chance. */
  memset(&info, 0x5a, sizeof info);
  /* Surrounding spaces and a lower-case prefix are accepted: the text is trimmed and matched
     without regard to case. */
  CHECK(kivo_describe_error("  e-11-20-0001 ", &info) == KIVO_OK);
  CHECK(info.code == 0x0001);
  CHECK(info.is_test == 1);
  CHECK(text_is(info.name, "TestWarning"));
  CHECK(text_is(info.severity, "Warning"));
  CHECK(text_is(info.clear_policy, "AutoClear"));

  memset(&info, 0x5a, sizeof info);
  CHECK(kivo_describe_error("not a code", &info) == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "kivo_describe_error: not a full code (expected AA-BB-CCCC): not a code"));
  {
    /* Looks at the raw bytes, padding included. The record was refilled with 0x5a, so a count of 0
       means that the failed call zeroed all of it. */
    const unsigned char* p = (const unsigned char*)&info;
    size_t nonzero = 0;
    for (size_t i = 0; i < sizeof info; ++i) nonzero += p[i] != 0;
    CHECK(nonzero == 0);
  }
  /* A well-formed code whose last group is 0 gets NOT_FOUND, unlike malformed text, which gets
     INVALID_ARG. */
  CHECK(kivo_describe_error("11-20-0000", &info) == KIVO_ERR_NOT_FOUND);
  CHECK(text_is(kivo_last_error(), "kivo_describe_error: no active error (code 0)"));
}

static void* init_on_thread(void* arg) {
  uint32_t level = 2;
  *(int32_t*)arg = kivo_init(&level);
  return NULL;
}

/* Concurrent first calls: the start-up runs once and every call returns 0. */
static void test_concurrent_init(void) {
  enum { kThreads = 4 };
  pthread_t threads[kThreads];
  int32_t results[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    /* A start value that is not KIVO_OK, so a thread that never stored its result is caught below. */
    results[i] = -1000;
    CHECK(pthread_create(&threads[i], NULL, init_on_thread, &results[i]) == 0);
  }
  for (int i = 0; i < kThreads; ++i) {
    /* The join comes before the read, which makes the thread's write to results[i] visible here. */
    pthread_join(threads[i], NULL);
    CHECK(results[i] == KIVO_OK);
  }
}

static void test_lifecycle(void) {
  uint32_t level = 9;
  /* The library is already initialised by the first test; a repeated call with another level, or
     with NULL, must still return OK. */
  CHECK(kivo_init(&level) == KIVO_OK);
  CHECK(kivo_init(NULL) == KIVO_OK);
  CHECK(text_is(kivo_version(), "2026.10.26"));
  /* Called twice in a row to show that a second shutdown does no harm. */
  kivo_shutdown();
  kivo_shutdown();
  /* Still usable afterwards. */
  CHECK(succeed() == KIVO_OK);
  CHECK(kivo_init(NULL) == KIVO_OK);

  /* Frees accept NULL and zero lengths. */
  kivo_buffer_free(NULL, 0);
  kivo_buffer_free(NULL, 10);
  /* With length 0 the pointer must not be freed; passing stack memory to a real free would be
     undefined behaviour. */
  uint8_t on_stack[4] = {0};
  kivo_buffer_free(on_stack, 0);
}

/* The connect and device families without a device, as a C host sees them. */
static void test_connect_and_device_arguments(void) {
  KivoConnectOptions o;
  /* Zeroed first, so the non-zero values checked below must come from the defaults call. */
  memset(&o, 0, sizeof o);
  kivo_connect_options_default(&o);
  CHECK(o.request_timeout_ms == 1000 && o.request_retries == 3 && o.enable_bridge);
  CHECK(o.auto_time_sync_interval_ms == 30000 && o.auto_time_sync);
  kivo_connect_options_default(NULL);
  /* This function returns nothing, so the last error is the only sign of the NULL argument. */
  CHECK(text_is(kivo_last_error(), "kivo_connect_options_default: NULL out parameter"));

  KivoDevice* dev = NULL;
  /* Kind 2 is the first value past the two valid ones, 0 and 1, and gets rejected whatever the
     serial number says. */
  const KivoConnectTarget target = {2, "GLV0000000000001"};
  CHECK(kivo_connect(&target, "glove", NULL, &dev) == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "kivo_connect: invalid KivoConnectTarget.kind = 2 (expected 0=SN or 1=Addr)"));
  CHECK(dev == NULL);
  CHECK(kivo_scan(NULL, NULL) == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "kivo_scan: NULL out parameter"));

  /* A transport code of 0 is also UDP: the last error tells them apart. */
  CHECK(kivo_dev_transport(NULL) == 0);
  CHECK(text_is(kivo_last_error(), "kivo_dev_transport: NULL device"));
  CHECK(!kivo_dev_is_connected(NULL));
  CHECK(text_is(kivo_last_error(), "kivo_dev_is_connected: NULL device"));
  uint8_t* data = NULL;
  size_t len = 0;
  CHECK(kivo_dev_get(NULL, "hw_version", &data, &len) == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "kivo_dev_get: NULL device"));

  /* These releases accept NULL, even with a count of 3, and leave the last error alone: the text
     from kivo_dev_get is still there afterwards. */
  kivo_dev_release(NULL);
  kivo_discovered_free(NULL, 3);
  kivo_param_array_free(NULL, 3);
  kivo_topic_array_free(NULL, 3);
  CHECK(text_is(kivo_last_error(), "kivo_dev_get: NULL device"));
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  /* Returning 0 tells nftw to go on, so one entry that can't be removed doesn't end the clean-up. */
  remove(path);
  return 0;
}

/* A retargeting session from C: an open hand (wrist, then four points per
 * finger from its base outwards) steps twice, a reset gives the first output
 * again, a frame with a NaN is refused and leaves the output alone. */
static void test_retarget_session(void) {
  float frame[63];
  const float base_x[5] = {0.02f, 0.025f, 0.0f, -0.02f, -0.038f};
  const float base_y[5] = {0.03f, 0.085f, 0.09f, 0.085f, 0.075f};
  float first[20], second[20], again[20], untouched[20];
  KivoRetargetSession* s = NULL;
  int f, b, j, same = 1;
  memset(frame, 0, sizeof frame);
  for (f = 0; f < 5; ++f) {
    for (b = 0; b < 4; ++b) {
      /* Point 0 is the wrist and stays at zero. Finger f, point b is point 4*f+1+b: f=1, b=2 gives
         point 7 and floats 21 to 23; f=4, b=3 gives point 20 and floats 60 to 62, the end of the
         frame. */
      float* p = &frame[3 * (4 * f + 1 + b)];
      p[0] = base_x[f];
      p[1] = base_y[f] + 0.03f * (float)b;
      /* Bends the finger slightly: b from 0 to 3 gives z of 0, -0.004, -0.016 and -0.036. */
      p[2] = -0.004f * (float)(b * b);
    }
  }
  CHECK(kivo_retarget_session_create(1, 1, &s) == KIVO_OK && s != NULL);
  CHECK(kivo_retarget_session_step(s, frame, first) == KIVO_OK);
  /* Moves the session one step past its first output; the values themselves are not compared. */
  CHECK(kivo_retarget_session_step(s, frame, second) == KIVO_OK);
  CHECK(kivo_retarget_session_reset(s) == KIVO_OK);
  CHECK(kivo_retarget_session_step(s, frame, again) == KIVO_OK);
  /* Exact float comparison on purpose: after a reset the same input must give identical results,
     not merely close ones. */
  for (j = 0; j < 20; ++j) same = same && first[j] == again[j];
  CHECK(same);
  for (j = 0; j < 20; ++j) untouched[j] = 3.0f;
  /* Float 4 is the y of point 1, the thumb's base in this frame. */
  frame[4] = NAN;
  CHECK(kivo_retarget_session_step(s, frame, untouched) == KIVO_ERR_ALGORITHM);
  CHECK(text_is(kivo_last_error(), "Algorithm error: retargeting: invalid keypoints: contains NaN or Inf"));
  /* The fill value 3.0 at both ends shows that the refused step wrote neither the first nor the
     last joint. */
  CHECK(untouched[0] == 3.0f && untouched[19] == 3.0f);
  kivo_retarget_session_free(s);
  kivo_retarget_session_free(NULL);
}

/* Exists to supply a valid callback, so that the NULL device is what the subscribe call refuses. */
static void on_imu(uint8_t status, const KivoImuData* msg, void* user_data) {
  (void)status;
  (void)msg;
  (void)user_data;
}

static void test_glove_arguments(void) {
  KivoSubscription* sub = NULL;
  CHECK(kivo_glove_subscribe_imu_palm(NULL, NULL, NULL, NULL) == KIVO_ERR_INVALID_ARG);
  /* With all arguments NULL, the output pointer is the one reported, so it is checked before the
     device. */
  CHECK(text_is(kivo_last_error(), "kivo_glove_subscribe_imu_palm: NULL out_sub"));
  CHECK(kivo_glove_subscribe_imu_data_palm(NULL, on_imu, NULL, &sub) == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "kivo_glove_subscribe_imu_data_palm: NULL device"));
  CHECK(sub == NULL);

  size_t needed = 0;
  CHECK(kivo_glove_get_sn(NULL, NULL, 0, &needed) == KIVO_ERR_INVALID_ARG);
  /* The message names kivo_dev_get, which shows that the serial number getter goes through the
     generic one. */
  CHECK(text_is(kivo_last_error(), "kivo_dev_get: NULL device"));
  KivoTimeSyncResult sync;
  CHECK(kivo_glove_sync_time(NULL, &sync) == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "kivo_glove_sync_time: NULL device"));
  CHECK(kivo_glove_set_tactile_binary_sensitivity(NULL, 1.0) == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "kivo_glove_set_tactile_binary_sensitivity: NULL device"));
}

static void test_hand_names_and_arguments(void) {
  char buf[16];
  size_t needed = 0;
  float temperature = 0.0f;
  float limits[20];
  KivoJointCommand cmds[20];
  memset(cmds, 0, sizeof cmds);
  CHECK(kivo_hand_joint_label(4, buf, sizeof buf, &needed) == KIVO_OK);
  /* The needed size counts the terminator: "index_joint1" has 12 characters, so 13 bytes. */
  CHECK(text_is(buf, "index_joint1") && needed == 13);
  CHECK(kivo_hand_joint_label(20, buf, sizeof buf, &needed) == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "kivo_hand_joint_label: index 20 out of range 0..20"));
  CHECK(kivo_hand_finger_name(5, buf, sizeof buf, &needed) == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "kivo_hand_finger_name: index 5 out of range 0..5"));
  CHECK(kivo_hand_get_temperature(NULL, NULL) == KIVO_ERR_INVALID_ARG);
  /* Both pointers are NULL here and the output is reported; with a real output, the next call gets
     as far as the device check. */
  CHECK(text_is(kivo_last_error(), "kivo_hand_get_temperature: NULL out"));
  CHECK(kivo_hand_get_temperature(NULL, &temperature) == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "kivo_dev_get: NULL device"));
  CHECK(kivo_hand_get_all_effort_limit(NULL, limits) == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "kivo_hand_get_all_effort_limit: NULL device"));
  CHECK(kivo_hand_joint_command_publisher_send(NULL, cmds) == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "kivo_hand_joint_command_publisher_send: NULL publisher"));
  kivo_hand_joint_command_publisher_close(NULL);
  kivo_hand_realtime_controller_close(NULL);
  kivo_tactile_glove_device_info_free(NULL);
  kivo_hw_version_free(NULL);
}

/* Glove calibration: defaults and the checks that come before any device. */
static void on_calibration_progress(const KivoGloveCalibrationProgress* progress, void* user_data) {
  (void)progress;
  (void)user_data;
}

static void test_glove_calibration_arguments(void) {
  KivoGloveCalibrationOptions options;
  CHECK(kivo_glove_calibration_options_default(&options) == KIVO_OK);
  CHECK(!options.skip_constraints && options.timeout_s == 900.0);
  KivoGloveCalibrationSession* session = NULL;
  CHECK(kivo_glove_calibration_start(NULL, &options, on_calibration_progress, NULL, &session) == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "kivo_glove_calibration_start: NULL device"));
  CHECK(session == NULL);
  KivoGloveCalibrationResult result;
  /* Zeroed up front so that the free below sees NULL pointers even if the failed call leaves the
     record alone. */
  memset(&result, 0, sizeof result);
  CHECK(kivo_glove_calibrate(NULL, NULL, NULL, NULL, &result) == KIVO_ERR_INVALID_ARG);
  kivo_glove_calibration_result_free(&result);
  kivo_glove_calibration_session_free(NULL);

  KivoTactileCalibrationOptions tactile;
  memset(&tactile, 0, sizeof tactile);
  tactile.seconds_per_pose = 1.0f;
  tactile.epochs = 1;
  tactile.timeout_s = 10.0;
  KivoTactileCalibrationSummary summary;
  CHECK(kivo_glove_calibrate_tactile_blocking(NULL, &tactile, NULL, &summary) == KIVO_ERR_INVALID_ARG);
  CHECK(text_is(kivo_last_error(), "kivo_glove_calibrate_tactile_blocking: NULL device"));
  /* The summary was never initialised here, so these NULLs must come from the failed call. That is
     what makes freeing it afterwards valid. */
  CHECK(summary.frames_per_pose == NULL && summary.model_dir == NULL);
  kivo_tactile_calibration_summary_free(&summary);
}

int main(void) {
  /* A writable array rather than a string literal, because mkdtemp replaces the X characters in
     place. */
  char home[] = "/tmp/kivo_sdk_c_c_test_XXXXXX";
  if (mkdtemp(home) == NULL) return 2;
  /* Set before the first SDK call, so that files kept under the home directory land in the
     temporary one. */
  setenv("HOME", home, 1);
  unsetenv("KIVO_LOG");

  test_concurrent_init();
  test_last_error();
  test_describe_error();
  test_lifecycle();
  test_connect_and_device_arguments();
  test_retarget_session();
  test_glove_arguments();
  test_hand_names_and_arguments();
  test_glove_calibration_arguments();

  /* FTW_DEPTH visits a directory after its contents, which remove needs because it can only delete
     empty directories. FTW_PHYS keeps the walk from following symbolic links out of the tree. */
  nftw(home, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (g_failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", g_failures);
    return 1;
  }
  return 0;
}
