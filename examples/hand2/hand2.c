/* Commands the second-generation hand: reads its side and hardware version,
 * enables every joint, sets an effort limit, then closes the index finger
 * over 100 joint-command frames, one per joint-state frame the hand streams,
 * and disables the joints again.   usage: hand2 127.0.0.1:47911 */
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include "kivo_sdk_c.h"

/* Runs a fixed sequence on one connected hand, with the joint-state stream as its clock. on_states
   counts frames on the subscription's thread, while command, on the main thread, waits for that
   count to move before it sends each command. The two threads share one States on the stack of
   run, guarded by its lock, so run closes the subscription before it destroys the lock or returns. */
enum { FRAMES = 100 };

struct States {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  /* Only compared for a change, so several frames between two looks count as one and wrapping
     round to 0 does no harm. */
  unsigned count;
  float index_s2; /* the latest reported position of the index finger's joint 2 (joint 5) */
};

/* Runs on the subscription's own thread. */
static void on_states(uint8_t status, const KivoJointStateFrame* f, void* user_data) {
  /* Other statuses wake nobody, so a stream that ends early shows up in command as a timeout. */
  if (status != KIVO_SUB_MESSAGE) return;
  struct States* s = user_data;
  pthread_mutex_lock(&s->lock);
  /* A frame of five joints or fewer keeps the old position but still counts as a frame. */
  if (f->joints_len > 5) s->index_s2 = f->joints[5].position;
  ++s->count;
  pthread_cond_signal(&s->changed);
  pthread_mutex_unlock(&s->lock);
}

static int fail(const char* step, int32_t status) {
  const char* why = kivo_last_error();
  fprintf(stderr, "%s failed (%d): %s\n", step, (int)status, why ? why : "no message");
  return 1;
}

/* Sends FRAMES commands, each after the next joint-state frame; fails when they take over 5 s. */
static int command(KivoDevice* dev, struct States* s) {
  KivoJointCommandPublisher* pub = NULL;
  int32_t st = kivo_hand_2_joint_command_publish(dev, &pub);
  if (st != KIVO_OK) return fail("kivo_hand_2_joint_command_publish", st);
  /* Zeroed once and sent whole each time, so the joints other than 5 to 7 carry zeros in every
     command. */
  KivoJointCommand cmds[20] = {{0}};
  struct timespec deadline;
  timespec_get(&deadline, TIME_UTC);
  /* Set once before the loop: all 100 frames share these 5 s, and the wait takes an absolute time. */
  deadline.tv_sec += 5;
  for (int frame = 1; frame <= FRAMES && st == KIVO_OK; ++frame) {
    pthread_mutex_lock(&s->lock);
    const unsigned seen = s->count;
    int waited = 0;
    while (s->count == seen && waited == 0) waited = pthread_cond_timedwait(&s->changed, &s->lock, &deadline);
    /* Judged by the count, not by the wait's result, so a frame that lands just as the wait times
       out is still used. */
    const int got_one = s->count != seen;
    pthread_mutex_unlock(&s->lock);
    if (!got_one) {
      fprintf(stderr, "no joint states within 5 s\n");
      st = KIVO_ERR_TIMEOUT;
      break;
    }
    /* A linear ramp: frame 1 gives 0.012, frame 50 gives 0.6 and frame 100 gives 1.2. */
    for (int j = 5; j < 8; ++j) cmds[j].position = 1.2f * (float)frame / FRAMES; /* index joints 2-4, radians */
    /* A failed send ends the loop through its condition, so the publisher below is still closed. */
    if ((st = kivo_joint_command_publisher_send(pub, cmds)) != KIVO_OK) fail("kivo_joint_command_publisher_send", st);
  }
  kivo_joint_command_publisher_close(pub);
  if (st == KIVO_OK) printf("sent %d joint commands: index joints 2-4 to %.2f rad\n", FRAMES, cmds[5].position);
  return st != KIVO_OK;
}

static int run(KivoDevice* dev) {
  int32_t side = 0;
  KivoHwVersion hw;
  int32_t st = kivo_hand_2_get_handedness(dev, &side);
  if (st != KIVO_OK) return fail("kivo_hand_2_get_handedness", st);
  if ((st = kivo_hand_2_get_hw_version(dev, &hw)) != KIVO_OK) return fail("kivo_hand_2_get_hw_version", st);
  printf("%s hand, hardware %u.%u.%u\n", side ? "right" : "left", hw.major, hw.minor, hw.patch);

  if ((st = kivo_hand_2_enable(dev, NULL)) != KIVO_OK) return fail("kivo_hand_2_enable", st); /* every joint */
  float limits[20];
  uint32_t valid = 0;
  if ((st = kivo_hand_2_set_all_effort_limit(dev, 1.2f)) != KIVO_OK) return fail("set effort limit", st);
  if ((st = kivo_hand_2_get_all_effort_limit(dev, limits, &valid)) != KIVO_OK) return fail("get effort limit", st);
  /* Bit 0 of the mask stands for joint 0. */
  printf("effort limit of joint 0: %.2f (%s)\n", limits[0], valid & 1u ? "reported" : "not reported");

  struct States s = {.count = 0, .index_s2 = 0.0f};
  pthread_mutex_init(&s.lock, NULL);
  pthread_cond_init(&s.changed, NULL);
  KivoSubscription* sub = NULL;
  /* Stays 1 when subscribing fails, so that path still runs the cleanup and the disable below. */
  int rc = 1;
  if ((st = kivo_hand_2_subscribe_joint_states(dev, on_states, &s, &sub)) != KIVO_OK)
    fail("kivo_hand_2_subscribe_joint_states", st);
  else rc = command(dev, &s);
  /* After this no callback can touch s, which is why it is read without the lock and its mutex
     destroyed. */
  kivo_sub_close(sub); /* returns once the callback's thread has ended */
  printf("received %u joint-state frames; index joint 2 reported at %.3f rad\n", s.count, s.index_s2);
  pthread_cond_destroy(&s.changed);
  pthread_mutex_destroy(&s.lock);
  if ((st = kivo_hand_2_disable(dev, NULL)) != KIVO_OK) return fail("kivo_hand_2_disable", st);
  return rc;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: hand2 IP:PORT\n");
    return 2;
  }
  kivo_init(NULL);
  KivoConnectOptions options;
  kivo_connect_options_default(&options);
  options.enable_bridge = false;
  const KivoConnectTarget target = {1, argv[1]};
  KivoDevice* dev = NULL;
  int32_t st = kivo_connect(&target, "hand", &options, &dev);
  if (st != KIVO_OK) return fail("kivo_connect", st);
  int rc = run(dev);
  st = kivo_dev_disconnect(dev);
  kivo_dev_release(dev);
  kivo_shutdown();
  if (st != KIVO_OK) return fail("kivo_dev_disconnect", st);
  return rc;
}
