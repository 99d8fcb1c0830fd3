/* Calibrates a glove's tactile contact model for a new SDK user: the wearer
 * is prompted for four poses, the frames of each are collected, the model is
 * trained and installed for the user (the topic "tactile_binary" then uses it).
 * The example deletes its user at the end.   usage: calibrate 127.0.0.1:47911
 * (On the emulator, the wearer's part is its control command
 * "motion tactile POSE" as each pose starts; without it the glove goes on
 * with its loop, which trains a model as well.) */
#include <stdio.h>

#include "kivo_sdk_c.h"

static int fail(const char* step, int32_t status) {
  const char* why = kivo_last_error();
  fprintf(stderr, "%s failed (%d): %s\n", step, (int)status, why ? why : "no message");
  return 1;
}

/* Asks the wearer for each pose; a real application waits for them here. */
static int32_t on_prompt(const KivoTactilePosePrompt* p, void* user_data) {
  (void)user_data;
  if (p->kind == KIVO_TACTILE_PROMPT_POSE_READY)
    printf("pose %u/%u: hold \"%s\" for %.1f s\n", p->step_index + 1, p->step_total, p->step_name, p->seconds_per_pose);
  else if (p->kind == KIVO_TACTILE_PROMPT_POSE_REVIEW)
    printf("  collected %u frames, %zu warning(s)\n", p->paired_frames, p->warnings_len);
  return KIVO_TACTILE_PROMPT_CONTINUE;
}

/* Reports the training epochs as they end; returning non-zero would cancel. */
static int32_t on_progress(const KivoTactileCalibrationProgress* p, void* user_data) {
  (void)user_data;
  if (p->state == KIVO_TACTILE_STATE_TRAIN && p->epoch > 0)
    printf("  training epoch %u/%u: validation loss %.4f\n", p->epoch, p->epoch_total, p->best_val);
  return 0;
}

static int calibrate(KivoDevice* dev) {
  const KivoTactileCalibrationOptions options = {
      .seconds_per_pose = 2.0f, .epochs = 2, .install = true, .has_sensitivity = false, .timeout_s = 60.0};
  const KivoTactileCalibrationCallbacks callbacks = {on_progress, NULL, on_prompt, NULL};
  KivoTactileCalibrationSummary summary;
  int32_t st = kivo_glove_calibrate_tactile_blocking(dev, &options, &callbacks, &summary);
  if (st != KIVO_OK) return fail("kivo_glove_calibrate_tactile_blocking", st);
  printf("calibrated: %llu poses, %u epochs, %llu live taxels (%.1f%% dead), model %s in %s\n",
         (unsigned long long)summary.poses_collected, summary.epochs, (unsigned long long)summary.alive_taxels,
         summary.dead_pct, summary.installed ? "installed" : "not installed",
         summary.model_dir ? summary.model_dir : "-");
  const int ok = summary.installed;
  kivo_tactile_calibration_summary_free(&summary);
  if (!ok) fprintf(stderr, "the model was not installed\n");
  return !ok;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: calibrate IP:PORT\n");
    return 2;
  }
  kivo_init(NULL);
  /* Calibrations belong to a named user (the default user cannot calibrate). */
  KivoUserInfo user = {0}, current = {0};
  int32_t st = kivo_create_user("Calibration example", NULL, NULL, &user);
  if (st != KIVO_OK) return fail("kivo_create_user", st);
  int rc = 1;
  if ((st = kivo_switch_user(user.user_id, &current)) != KIVO_OK) {
    fail("kivo_switch_user", st);
  } else {
    KivoConnectOptions options;
    kivo_connect_options_default(&options);
    options.enable_bridge = false;
    const KivoConnectTarget target = {1, argv[1]};
    KivoDevice* dev = NULL;
    if ((st = kivo_connect(&target, "glove", &options, &dev)) != KIVO_OK) {
      fail("kivo_connect", st);
    } else {
      rc = calibrate(dev);
      if ((st = kivo_dev_disconnect(dev)) != KIVO_OK) rc = fail("kivo_dev_disconnect", st);
      kivo_dev_release(dev);
    }
  }
  kivo_user_info_free(&current);
  if ((st = kivo_switch_to_default_user(&current)) != KIVO_OK) rc = fail("kivo_switch_to_default_user", st);
  kivo_user_info_free(&current);
  if ((st = kivo_delete_user(user.user_id)) != KIVO_OK) rc = fail("kivo_delete_user", st);
  kivo_user_info_free(&user);
  kivo_shutdown();
  return rc;
}
