/* Connects to a glove by address, prints who it is and five records of its
 * raw palm IMU, then closes everything.   usage: quickstart 127.0.0.1:47911 */
#include <stdio.h>
#include <threads.h>

#include "kivo_sdk_c.h"

struct Records {
  mtx_t lock;
  cnd_t changed;
  int count, ended;
};

/* Runs on the subscription's own thread, one record at a time. */
static void on_imu(uint8_t status, const KivoImuData* imu, void* user_data) {
  struct Records* r = user_data;
  mtx_lock(&r->lock);
  if (status == KIVO_SUB_MESSAGE && r->count < 5) {
    const double* a = imu->linear_acceleration;
    printf("imu_raw/palm seq %u: acceleration %.2f %.2f %.2f m/s^2\n", (unsigned)imu->header.seq, a[0], a[1], a[2]);
    ++r->count;
  }
  if (status == KIVO_SUB_ENDED) r->ended = 1;
  cnd_signal(&r->changed);
  mtx_unlock(&r->lock);
}

static int fail(const char* step, int32_t status) {
  const char* why = kivo_last_error();
  fprintf(stderr, "%s failed (%d): %s\n", step, (int)status, why ? why : "no message");
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: quickstart IP:PORT\n");
    return 2;
  }
  kivo_init(NULL); /* starts the SDK log (~/.kivo/logs) at level info */
  KivoConnectOptions options;
  kivo_connect_options_default(&options);
  options.enable_bridge = false;                 /* this process only: not shared over Zenoh */
  const KivoConnectTarget target = {1, argv[1]}; /* kind 1: by address */
  KivoDevice* dev = NULL;
  int32_t st = kivo_connect(&target, "glove", &options, &dev);
  if (st != KIVO_OK) return fail("kivo_connect", st);

  char serial[64], model[16];
  if ((st = kivo_dev_serial_number(dev, serial, sizeof serial)) < 0) return fail("kivo_dev_serial_number", st);
  if ((st = kivo_dev_model(dev, model, sizeof model)) < 0) return fail("kivo_dev_model", st);
  printf("connected to %s: serial number %s, model %s, SDK %s\n", argv[1], serial, model, kivo_version());

  struct Records r = {.count = 0, .ended = 0};
  mtx_init(&r.lock, mtx_plain);
  cnd_init(&r.changed);
  KivoSubscription* sub = NULL;
  st = kivo_glove_subscribe_imu_palm(dev, on_imu, &r, &sub);
  if (st != KIVO_OK) return fail("kivo_glove_subscribe_imu_palm", st);
  mtx_lock(&r.lock);
  while (r.count < 5 && !r.ended) cnd_wait(&r.changed, &r.lock);
  mtx_unlock(&r.lock);
  kivo_sub_close(sub); /* returns once the callback's thread has ended */
  cnd_destroy(&r.changed);
  mtx_destroy(&r.lock);

  st = kivo_dev_disconnect(dev);
  kivo_dev_release(dev);
  kivo_shutdown();
  if (st != KIVO_OK) return fail("kivo_dev_disconnect", st);
  if (r.count < 5) fprintf(stderr, "the stream ended after %d record(s)\n", r.count);
  return r.count == 5 ? 0 : 1;
}
