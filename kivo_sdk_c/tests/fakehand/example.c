/* The first-generation hand without hardware: a C host on
 * libkivo_sdk_c_fakehand.so connects the fake hand, enables it, runs the
 * realtime controller at 1 kHz and reads the glove's pressure frames. Exits
 * 0 when every step worked. */
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include "kivo_fakehand.h"
#include "kivo_sdk_c.h"

static atomic_int pressed_frames;

static void on_frame(uint8_t status, const KivoTactileGloveFrame* f, void* user) {
  (void)user;
  if (status == KIVO_SUB_MESSAGE && f != NULL && f->pressure_len > 7 && f->pressure[7] == 2.5f)
    atomic_fetch_add(&pressed_frames, 1);
}

static void pause_ms(long ms) {
  struct timespec t = {0, ms * 1000000L};
  nanosleep(&t, NULL);
}

static int fail(const char* what) {
  fprintf(stderr, "%s: %s\n", what, kivo_last_error());
  return 1;
}

int main(void) {
  KivoDevice* dev = NULL;
  if (kivo_hand_connect_sn(kivo_fakehand_serial_number(), NULL, &dev) != KIVO_OK) return fail("connect");
  if (kivo_hand_enable(dev) != KIVO_OK) return fail("enable");

  /* The hand stands at these angles and reports them every millisecond. */
  float angles[20] = {0.1f, 0.2f};
  kivo_fakehand_set_positions(angles);
  kivo_fakehand_stream_feedback(1000);
  ZuveZaveRealtimeController* ctrl = NULL;
  if (kivo_hand_realtime_controller_open(dev, 1000.0, &ctrl) != KIVO_OK) return fail("realtime controller");
  float target[20] = {0.3f};
  if (kivo_hand_realtime_controller_set_target_position(ctrl, target) != KIVO_OK) return fail("target");
  float actual[20] = {0};
  for (int i = 0; i < 10000 && actual[1] != 0.2f; ++i) { /* until the first feedback came */
    kivo_hand_realtime_controller_get_actual_position(ctrl, actual);
    pause_ms(1);
  }
  printf("actual %.2f %.2f, targets at the hand: %llu\n", actual[0], actual[1],
         (unsigned long long)kivo_fakehand_target_count());
  kivo_hand_realtime_controller_close(ctrl);

  /* A frame sent before the subscription's stream runs is not delivered:
   * the glove presses again until one arrives. KIVO_ERR_TIMEOUT means its
   * last frame is still unread and nothing was sent. */
  KivoSubscription* sub = NULL;
  if (kivo_hand_subscribe_tactile_pressure_frame(dev, on_frame, NULL, &sub) != KIVO_OK) return fail("subscribe");
  for (int i = 0; i < 1000 && atomic_load(&pressed_frames) == 0; ++i) {
    kivo_fakehand_press_taxel(7, 2.5f);
    pause_ms(10);
  }
  kivo_sub_close(sub);
  printf("frames with taxel 7 pressed: %d\n", atomic_load(&pressed_frames));

  kivo_dev_disconnect(dev);
  kivo_dev_release(dev);
  return actual[1] == 0.2f && atomic_load(&pressed_frames) > 0 ? 0 : 1;
}
