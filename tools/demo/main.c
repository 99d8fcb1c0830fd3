/* kivo-demo: connects to one device by address and shows what the C
 * interface offers: the device's identity, its parameters and topics, one
 * value, one second of one topic's frames and, on a glove, one second of the
 * joint angles that the SDK computes from them.
 *
 *   kivo-demo ADDRESS [TOPIC]      e.g. kivo-demo 127.0.0.1:47911 emf_raw_data
 *
 * The connection shares nothing with other processes (bridge off), so every
 * packet goes between this program and ADDRESS. Exits 0 when every step
 * worked, 1 otherwise. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kivo_sdk_c.h"

/* Prints the failed step with the library's reason. */
static int failed(const char* step, int32_t status) {
  const char* why = kivo_last_error();
  fprintf(stderr, "demo: %s failed (%d): %s\n", step, (int)status, why ? why : "no message");
  return 1;
}

static void print_hex(const uint8_t* data, size_t len, size_t max) {
  for (size_t i = 0; i < len && i < max; ++i) printf(" %02x", data[i]);
  if (len > max) printf(" ...");
}

static int print_identity(const KivoDevice* dev) {
  char name[64], serial[64], model[16];
  if (kivo_dev_device_name(dev, name, sizeof name) < 0) return failed("kivo_dev_device_name", -1);
  if (kivo_dev_serial_number(dev, serial, sizeof serial) < 0) return failed("kivo_dev_serial_number", -1);
  if (kivo_dev_model(dev, model, sizeof model) < 0) return failed("kivo_dev_model", -1);
  static const char* const transports[] = {"UDP", "USB", "Zenoh"};
  const uint8_t transport = kivo_dev_transport(dev);
  printf("name:          %s\n", name);
  printf("serial number: %s\n", serial);
  printf("model:         %s\n", model[0] ? model : "(not reported)");
  printf("transport:     %s\n", transport < 3 ? transports[transport] : "?");
  printf("connected:     %s\n", kivo_dev_is_connected(dev) ? "yes" : "no");
  return 0;
}

static int print_lists(const KivoDevice* dev) {
  KivoParamInfo* params = NULL;
  size_t n_params = 0;
  int32_t st = kivo_dev_list_params(dev, &params, &n_params);
  if (st != KIVO_OK) return failed("kivo_dev_list_params", st);
  printf("== parameters (%zu)\n", n_params);
  for (size_t i = 0; i < n_params; ++i) {
    printf("  %-46s %s%s\n", params[i].path ? params[i].path : "(unprintable)", params[i].readable ? "r" : "-",
           params[i].writable ? "w" : "-");
  }
  kivo_param_array_free(params, n_params);

  KivoTopicInfo* topics = NULL;
  size_t n_topics = 0;
  st = kivo_dev_list_topics(dev, &topics, &n_topics);
  if (st != KIVO_OK) return failed("kivo_dev_list_topics", st);
  printf("== topics (%zu)\n", n_topics);
  for (size_t i = 0; i < n_topics; ++i) printf("  %s\n", topics[i].path ? topics[i].path : "(unprintable)");
  kivo_topic_array_free(topics, n_topics);
  return 0;
}

static int read_one_value(KivoDevice* dev, const char* path) {
  uint8_t* data = NULL;
  size_t len = 0;
  const int32_t st = kivo_dev_get(dev, path, &data, &len);
  if (st != KIVO_OK) return failed("kivo_dev_get", st);
  printf("== %s: %zu byte(s):", path, len);
  print_hex(data, len, 32);
  printf("\n");
  kivo_buffer_free(data, len);
  return 0;
}

/* What the callback keeps; written on the subscription's thread and read by
 * main only after kivo_sub_close, which waits for that thread. */
struct Frames {
  unsigned long count;
  unsigned long lagged;
};

/* Runs on the subscription's own thread, one call at a time. */
static void on_frame(uint8_t status, const uint8_t* data, size_t len, uint64_t reserved, uint64_t lagged,
                     void* user_data) {
  struct Frames* frames = (struct Frames*)user_data;
  (void)reserved;
  switch (status) {
    case 0:
      ++frames->count;
      printf("  frame %4lu: %4zu bytes:", frames->count, len);
      print_hex(data, len, 16);
      printf("\n");
      break;
    case 1:
      frames->lagged += (unsigned long)lagged;
      printf("  (fell behind: %lu frame(s) skipped)\n", (unsigned long)lagged);
      break;
    case 2: printf("  (stream ended)\n"); break;
    default: printf("  (stream failed)\n"); break;
  }
  fflush(stdout);
}

static int subscribe_one_second(const KivoDevice* dev, const char* topic) {
  struct Frames frames = {0, 0};
  KivoSubscription* sub = NULL;
  const int32_t st = kivo_sub_open(dev, topic, on_frame, &frames, &sub);
  if (st != KIVO_OK) return failed("kivo_sub_open", st);
  printf("== %s for one second\n", topic);
  fflush(stdout);
  const struct timespec one_second = {1, 0};
  nanosleep(&one_second, NULL);
  kivo_sub_close(sub);
  printf("== %lu frame(s) of %s in one second (%lu skipped)\n", frames.count, topic, frames.lagged);
  return frames.count > 0 ? 0 : 1;
}

/* Whether the device offers `topic` (a glove computes hand_joint_angles). */
static int has_topic(const KivoDevice* dev, const char* topic) {
  KivoTopicInfo* topics = NULL;
  size_t n = 0;
  if (kivo_dev_list_topics(dev, &topics, &n) != KIVO_OK) return 0;
  int found = 0;
  for (size_t i = 0; i < n; ++i) found = found || (topics[i].path && strcmp(topics[i].path, topic) == 0);
  kivo_topic_array_free(topics, n);
  return found;
}

struct Angles {
  unsigned long count;
};

/* One line for every tenth message: per finger its first four joint angles
 * in degrees (for a finger: knuckle flexion, spread, middle and tip
 * flexion, bending negative). */
static void on_angles(uint8_t status, const ZuveZaveJointAngles* msg, void* user_data) {
  struct Angles* angles = (struct Angles*)user_data;
  if (status != 0 || msg == NULL) return;
  if (angles->count++ % 10 != 0) return;
  static const char* const fingers[] = {"thumb", "index", "middle", "ring", "pinky"};
  printf("  angles %3lu:", angles->count);
  for (size_t f = 0; f < msg->fingers_len && f < 5; ++f) {
    printf(" %s", fingers[f]);
    for (int j = 0; j < 4; ++j) {
      const double deg = msg->fingers[f].angles[j] * 57.29577951308232;
      printf(" %ld", (long)(deg + (deg >= 0.0 ? 0.5 : -0.5)));
    }
  }
  printf("\n");
  fflush(stdout);
}

/* The glove's computed joint angles beside its raw frames, for one second. */
static int joint_angles_one_second(const KivoDevice* dev) {
  struct Angles angles = {0};
  KivoSubscription* sub = NULL;
  const int32_t st = kivo_glove_subscribe_hand_joint_angles(dev, on_angles, &angles, &sub);
  if (st != KIVO_OK) return failed("kivo_glove_subscribe_hand_joint_angles", st);
  printf("== hand_joint_angles for one second (degrees, every tenth message)\n");
  fflush(stdout);
  const struct timespec one_second = {1, 0};
  nanosleep(&one_second, NULL);
  kivo_sub_close(sub);
  printf("== %lu message(s) of hand_joint_angles in one second\n", angles.count);
  return angles.count > 0 ? 0 : 1;
}

static const char usage[] =
    "usage: kivo-demo ADDRESS [TOPIC]\n"
    "  Connects to the device at ADDRESS, a UDP address IP:PORT such as\n"
    "  127.0.0.1:47911 (devices on a serial port or over Zenoh are connected by\n"
    "  serial number, which kivo-demo does not do), prints its identity, parameters\n"
    "  and topics and one value, then the frames of TOPIC (default emf_raw_data)\n"
    "  for one second, and on a glove its computed joint angles for one second.\n";

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(usage, stdout);
      return 0;
    }
    if (argv[i][0] == '-') {
      fprintf(stderr, "kivo-demo: unknown option %s\n%s", argv[i], usage);
      return 2;
    }
  }
  if (argc < 2 || argc > 3) {
    fputs(usage, stderr);
    return 2;
  }
  const char* topic = argc > 2 ? argv[2] : "emf_raw_data";

  /* Warnings and errors only, so that the SDK's log does not mix with the
   * demo's output. */
  const uint32_t log_level = 2;
  kivo_init(&log_level);
  printf("kivo SDK %s\n", kivo_version());

  KivoConnectOptions options;
  kivo_connect_options_default(&options);
  options.enable_bridge = false;
  const KivoConnectTarget target = {1, argv[1]};
  KivoDevice* dev = NULL;
  const int32_t st = kivo_connect(&target, "demo", &options, &dev);
  if (st != KIVO_OK) return failed("kivo_connect", st);
  printf("== connected to %s\n", argv[1]);

  int rc = print_identity(dev);
  if (rc == 0) rc = print_lists(dev);
  if (rc == 0) rc = read_one_value(dev, "hw_version");
  if (rc == 0) rc = subscribe_one_second(dev, topic);
  if (rc == 0 && has_topic(dev, "hand_joint_angles")) rc = joint_angles_one_second(dev);

  const int32_t off = kivo_dev_disconnect(dev);
  if (off != KIVO_OK) rc = failed("kivo_dev_disconnect", off);
  kivo_dev_release(dev);
  kivo_shutdown();
  if (rc == 0) printf("== done\n");
  return rc;
}
