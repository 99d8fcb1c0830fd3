/* Streams a glove's raw tactile frames and two topics the SDK computes from
 * its raw EMF data: the sensor poses and the finger joint angles.
 *   usage: stream 127.0.0.1:47911 */
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include "kivo_sdk_c.h"

/* Subscribes to three topics of one glove and waits until each has delivered its share or five
   seconds pass. Every callback hands its own counter to counted, which raises it under the common
   lock and wakes the main thread. The Counts they share lives on the stack of main, so all
   subscriptions are closed before its lock is destroyed. */
enum { WANTED = 20 }; /* messages to receive on each topic */

struct Counts {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  int tactile, poses, angles;
};

/* The counter must be a field of the same c, since c->lock is what guards it. One signal is enough
   because only main waits. */
static void counted(struct Counts* c, int* counter) {
  pthread_mutex_lock(&c->lock);
  ++*counter;
  pthread_cond_signal(&c->changed);
  pthread_mutex_unlock(&c->lock);
}

/* The callbacks run on each subscription's own thread. */
static void on_tactile(uint8_t status, const KivoTactileFrame* f, void* user_data) {
  if (status != KIVO_SUB_MESSAGE) return;
  struct Counts* c = user_data;
  /* Read without the lock because only this callback writes the field. An empty frame prints 0.0
     instead of reading data[0]. */
  if (c->tactile == 0) printf("tactile: %zu taxels, first %.3f\n", f->data_len, f->data_len ? f->data[0] : 0.0f);
  counted(c, &c->tactile);
}

static void on_poses(uint8_t status, const KivoEmfPoseArray* p, void* user_data) {
  if (status != KIVO_SUB_MESSAGE) return;
  struct Counts* c = user_data;
  /* The length test guards poses[0]; a message without poses is still counted below. */
  if (c->poses == 0 && p->poses_len > 0)
    printf("emf_poses: %zu sensors, first at %.3f %.3f %.3f m\n", p->poses_len, p->poses[0].position[0],
           p->poses[0].position[1], p->poses[0].position[2]);
  counted(c, &c->poses);
}

static void on_angles(uint8_t status, const ZuveZaveJointAngles* a, void* user_data) {
  if (status != KIVO_SUB_MESSAGE) return;
  struct Counts* c = user_data;
  /* The index finger is entry 1, so at least two fingers are needed before it is read. */
  if (c->angles == 0 && a->fingers_len > 1)
    printf("hand_joint_angles: %zu fingers, index %.3f %.3f %.3f rad\n", a->fingers_len, a->fingers[1].angles[0],
           a->fingers[1].angles[1], a->fingers[1].angles[2]);
  counted(c, &c->angles);
}

static int fail(const char* step, int32_t status) {
  const char* why = kivo_last_error();
  fprintf(stderr, "%s failed (%d): %s\n", step, (int)status, why ? why : "no message");
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: stream IP:PORT\n");
    return 2;
  }
  kivo_init(NULL);
  KivoConnectOptions options;
  kivo_connect_options_default(&options);
  options.enable_bridge = false;
  const KivoConnectTarget target = {1, argv[1]};
  KivoDevice* dev = NULL;
  int32_t st = kivo_connect(&target, "glove", &options, &dev);
  if (st != KIVO_OK) return fail("kivo_connect", st);

  struct Counts c = {.tactile = 0, .poses = 0, .angles = 0};
  pthread_mutex_init(&c.lock, NULL);
  pthread_cond_init(&c.changed, NULL);
  /* The chain below stops at the first failure, which leaves the later handles NULL when they
     reach the close calls. */
  KivoSubscription *tactile = NULL, *poses = NULL, *angles = NULL;
  int rc = 1;
  if ((st = kivo_glove_subscribe_tactile(dev, on_tactile, &c, &tactile)) != KIVO_OK) fail("subscribe tactile", st);
  else if ((st = kivo_glove_subscribe_emf_poses(dev, on_poses, &c, &poses)) != KIVO_OK) fail("subscribe emf_poses", st);
  else if ((st = kivo_glove_subscribe_hand_joint_angles(dev, on_angles, &c, &angles)) != KIVO_OK)
    fail("subscribe hand_joint_angles", st);
  else {
    struct timespec deadline;
    timespec_get(&deadline, TIME_UTC);
    deadline.tv_sec += 5;
    pthread_mutex_lock(&c.lock);
    /* The slowest topic decides: with counts of 60, 60 and 19 the wait goes on. The deadline is
       one absolute time for all three topics. */
    while ((c.tactile < WANTED || c.poses < WANTED || c.angles < WANTED) &&
           pthread_cond_timedwait(&c.changed, &c.lock, &deadline) == 0) {
    }
    /* Worked out again from the counts, so a last message that arrives together with the timeout
       still gives 0. */
    rc = c.tactile < WANTED || c.poses < WANTED || c.angles < WANTED;
    pthread_mutex_unlock(&c.lock);
  }
  kivo_sub_close(angles); /* each returns once its callback thread has ended */
  kivo_sub_close(poses);
  kivo_sub_close(tactile);
  /* No lock is needed here, as the callback threads have ended. */
  printf("received %d tactile, %d emf_poses, %d hand_joint_angles messages\n", c.tactile, c.poses, c.angles);
  /* Only for short counts; a failed subscription has already been reported. It must come before st
     is reused for the disconnect. */
  if (rc && st == KIVO_OK) fprintf(stderr, "fewer than %d messages on a topic within 5 s\n", WANTED);
  pthread_cond_destroy(&c.changed);
  pthread_mutex_destroy(&c.lock);

  st = kivo_dev_disconnect(dev);
  kivo_dev_release(dev);
  kivo_shutdown();
  if (st != KIVO_OK) return fail("kivo_dev_disconnect", st);
  return rc;
}
