/* Retargets a human right hand closing into a fist onto the second-generation
 * robot hand, frame by frame and offline (no device), and shows how
 * keypoints that cannot be retargeted are refused.   usage: retarget
 * (no device is needed; arguments, such as an emulator's address, are ignored) */
#include <stdio.h>

#include "kivo_sdk_c.h"

/* The 21 keypoints of a right hand in metres, palm facing +z, fingers along
 * +y: the wrist, then four points per finger (thumb to little finger) from
 * its base to its tip, each finger joint bent by the angle whose cosine and
 * sine are `bend`. Turning or moving the whole hand gives the same joints;
 * its size and side matter. */
static void hand_keypoints(const float bend[2], float out[63]) {
  static const float base_x[5] = {0.025f, 0.022f, 0.0f, -0.020f, -0.038f};
  static const float base_y[5] = {0.025f, 0.090f, 0.092f, 0.088f, 0.080f};
  static const float length[5] = {0.035f, 0.040f, 0.045f, 0.042f, 0.032f};
  for (int i = 0; i < 3; ++i) out[i] = 0.0f; /* the wrist */
  for (int f = 0; f < 5; ++f) {
    float* p = out + 3 + 12 * f;
    p[0] = base_x[f], p[1] = base_y[f], p[2] = 0.0f;
    float c = 1.0f, s = 0.0f; /* cosine and sine of the segment's pitch */
    for (int j = 1; j < 4; ++j) {
      const float next_c = c * bend[0] - s * bend[1]; /* one more bend */
      s = s * bend[0] + c * bend[1];
      c = next_c;
      const float seg = length[f] * (j == 1 ? 1.0f : 0.7f);
      const float along_x = f == 0 ? 0.7f : 0.0f; /* the thumb points out sideways too */
      p[3 * j + 0] = p[3 * j - 3] + seg * along_x * c;
      p[3 * j + 1] = p[3 * j - 2] + seg * (f == 0 ? 0.7f : 1.0f) * c;
      p[3 * j + 2] = p[3 * j - 1] + seg * s;
    }
  }
}

static int fail(const char* step, int32_t status) {
  const char* why = kivo_last_error();
  fprintf(stderr, "%s failed (%d): %s\n", step, (int)status, why ? why : "no message");
  return 1;
}

int main(void) {
  KivoRetargetSession* session = NULL;
  int32_t st = kivo_retarget_session_create(1 /* second-generation hand */, 1 /* right */, &session);
  if (st != KIVO_OK) return fail("kivo_retarget_session_create", st);

  /* cosine and sine of 0.0, 0.3, 0.6, 0.9 and 1.2 rad */
  static const float bends[5][2] = {{1.000000f, 0.000000f},
                                    {0.955336f, 0.295520f},
                                    {0.825336f, 0.564642f},
                                    {0.621610f, 0.783327f},
                                    {0.362358f, 0.932039f}};
  float keypoints[63], qpos[20];
  for (int frame = 0; frame <= 4; ++frame) {
    const float curl = 0.3f * (float)frame;
    hand_keypoints(bends[frame], keypoints);
    if ((st = kivo_retarget_session_step(session, keypoints, qpos)) != KIVO_OK) {
      kivo_retarget_session_free(session);
      return fail("kivo_retarget_session_step", st);
    }
    /* 20 joints, finger by finger from the thumb, each from the palm outwards */
    printf("curl %.1f rad: index joints %6.3f %6.3f %6.3f %6.3f rad\n", curl, qpos[4], qpos[5], qpos[6], qpos[7]);
  }

  /* All points at one place: refused, and the session stays as it was. */
  for (int i = 0; i < 63; ++i) keypoints[i] = 0.1f;
  st = kivo_retarget_session_step(session, keypoints, qpos);
  printf("degenerate keypoints: status %d (%s)\n", (int)st, st == KIVO_ERR_ALGORITHM ? kivo_last_error() : "?");
  kivo_retarget_session_free(session);
  if (st != KIVO_ERR_ALGORITHM) {
    fprintf(stderr, "degenerate keypoints were not refused as an algorithm error\n");
    return 1;
  }
  return 0;
}
