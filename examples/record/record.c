/* Records a glove's raw EMF data and tactile frames and the computed sensor
 * poses into an MCAP file for about a second, then reports what the file
 * holds and checks that it is a complete MCAP file.
 *   usage: record 127.0.0.1:47911 [glove.mcap] */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kivo_sdk_c.h"

/* Lets the SDK write the file in the background while the main thread sleeps until enough messages
   are reported, the recording ends or five seconds pass. on_status, on the monitor's thread,
   passes progress through a Written that lives on the stack of record. The end has a fixed order:
   stop the recording, which fills the summary, close the monitor, free the handle, and only then
   destroy the lock the callback uses. The verdict rests on the summary and on the finished file,
   not on the monitor's count. */
enum { WANTED = 200 }; /* messages to write before stopping */

struct Written {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  uint64_t messages;
  int ended;
};

/* The status monitor runs on its own thread. */
static void on_status(uint8_t status, const void* value, uint64_t lagged, const char* error, void* user_data) {
  (void)lagged;
  struct Written* w = user_data;
  pthread_mutex_lock(&w->lock);
  /* Overwritten with the recording's running total rather than added to, so a missed status loses
     nothing. */
  if (status == KIVO_SUB_MESSAGE) w->messages = ((const KivoRecordingStatus*)value)->messages_written;
  if (status == KIVO_SUB_ERROR) fprintf(stderr, "recording failed: %s\n", error);
  /* Either status releases the waiting thread at once instead of leaving it to the deadline. */
  if (status == KIVO_SUB_ENDED || status == KIVO_SUB_ERROR) w->ended = 1;
  pthread_cond_signal(&w->changed);
  pthread_mutex_unlock(&w->lock);
}

static int fail(const char* step, int32_t status) {
  const char* why = kivo_last_error();
  fprintf(stderr, "%s failed (%d): %s\n", step, (int)status, why ? why : "no message");
  return 1;
}

/* An MCAP file starts and ends with the same eight magic bytes. */
static int is_complete_mcap(const char* path) {
  static const char magic[8] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};
  char head[8] = {0}, tail[8] = {0};
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  /* The order matters: a file under eight bytes fails the first read, so the seek and the second
     read are not tried. */
  int ok = fread(head, 1, 8, f) == 8 && fseek(f, -8, SEEK_END) == 0 && fread(tail, 1, 8, f) == 8;
  fclose(f);
  return ok && memcmp(head, magic, 8) == 0 && memcmp(tail, magic, 8) == 0;
}

static int record(KivoDevice* dev, const char* path) {
  KivoTopicRecorder* recorder = NULL;
  int32_t st = kivo_topic_recorder_create(NULL, &recorder); /* LZ4 chunks of 4 MiB */
  if (st != KIVO_OK) return fail("kivo_topic_recorder_create", st);
  const char* topics[] = {"emf_raw_data", "tactile", "emf_poses"};
  /* Stops at the first topic that fails; st then also keeps the recording from starting. */
  for (size_t i = 0; i < 3 && st == KIVO_OK; ++i)
    if ((st = kivo_topic_recorder_record(recorder, dev, topics[i])) != KIVO_OK) fail("kivo_topic_recorder_record", st);
  KivoRecordingHandle* h = NULL;
  if (st == KIVO_OK && (st = kivo_topic_recorder_start(recorder, path, &h)) != KIVO_OK) fail("start", st);
  /* Reached on success and on failure alike, so this one call covers both paths. */
  kivo_topic_recorder_free(recorder); /* a started recording goes on without it */
  if (st != KIVO_OK) return 1;

  struct Written w = {.messages = 0, .ended = 0};
  pthread_mutex_init(&w.lock, NULL);
  pthread_cond_init(&w.changed, NULL);
  KivoRecordingSubscription* mon = NULL;
  if ((st = kivo_recording_handle_watch_status(h, on_status, &w, &mon)) != KIVO_OK) {
    fail("watch status", st);
  } else {
    struct timespec deadline;
    timespec_get(&deadline, TIME_UTC);
    deadline.tv_sec += 5;
    pthread_mutex_lock(&w.lock);
    /* The counts are tested before sleeping, so a status that came in before the lock was taken is
       not missed. Wake-ups do not extend the wait, as the deadline is absolute; a timeout gives a
       non-zero result and ends the loop. */
    while (w.messages < WANTED && !w.ended && pthread_cond_timedwait(&w.changed, &w.lock, &deadline) == 0) {
    }
    pthread_mutex_unlock(&w.lock);
  }
  KivoRecordingSummary summary;
  /* Also runs when the monitor could not be set up. Its result has its own variable because st
     must keep the monitor's failure for the check of ok below. */
  int32_t stopped = kivo_recording_handle_stop(h, &summary);
  kivo_recording_subscription_close(mon);
  kivo_recording_handle_free(h);
  pthread_cond_destroy(&w.changed);
  pthread_mutex_destroy(&w.lock);
  if (stopped != KIVO_OK) return fail("stop", stopped);

  printf("%s: %llu messages, %llu bytes, %.2f s\n", path, (unsigned long long)summary.messages_written,
         (unsigned long long)summary.file_size_bytes, summary.duration_s);
  for (size_t i = 0; i < summary.channel_count; ++i)
    printf("  channel %u %s: %llu messages\n", (unsigned)summary.channels[i].channel_id,
           summary.channels[i].name ? summary.channels[i].name : "?",
           (unsigned long long)summary.channels[i].message_count);
  /* Each part can fail alone: 250 messages on two channels are not enough, nor is a full recording
     without its monitor. */
  int ok = st == KIVO_OK && summary.messages_written >= WANTED && summary.channel_count == 3;
  /* The channel loop and ok need the summary, so it is freed only after both. */
  kivo_recording_summary_free(&summary);
  if (!ok) fprintf(stderr, "fewer than %d messages on three channels were recorded\n", WANTED);
  /* Checked even when too few messages came; a broken file returns 1 whatever ok says. */
  if (!is_complete_mcap(path)) {
    fprintf(stderr, "%s is not a complete MCAP file\n", path);
    return 1;
  }
  printf("%s is a complete MCAP file\n", path);
  return !ok;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: record IP:PORT [FILE.mcap]\n");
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
  int rc = record(dev, argc == 3 ? argv[2] : "glove.mcap");
  st = kivo_dev_disconnect(dev);
  kivo_dev_release(dev);
  kivo_shutdown();
  /* A failed disconnect replaces the result of record, but only after release and shutdown have
     run. */
  if (st != KIVO_OK) return fail("kivo_dev_disconnect", st);
  return rc;
}
