/*
 * Recording: a topic recorder collects channels (topics of a device, or
 * global topics), starts recordings of them into MCAP files (JSON messages,
 * JSON Schema channel schemas, optional chunk compression) and hands back a
 * recording handle. The handle pauses, resumes and stops its recording (the
 * stop fills a summary) and registers monitors: callbacks fed with the
 * recording's status, metrics or alerts on a thread of their own.
 *
 * Threads: every monitor has a thread of its own ("kivo-recording-monitor";
 * the system shows its first 15 characters), on which all its callbacks are
 * made, one at a time. A monitor callback must not stop or free any
 * recording, nor close any monitor: those calls wait for monitor threads and
 * are refused with KIVO_ERR_INVALID_ARG inside every recording callback. It
 * must not pause or resume its own recording either (refused the same way);
 * pausing or resuming another recording is allowed.
 */
#ifndef KIVO_SDK_C_RECORDING_H
#define KIVO_SDK_C_RECORDING_H

#include "kivo_sdk_c/common.h"
#include "kivo_sdk_c/pubsub.h"

KIVO_C_BEGIN

/* A topic recorder; freed by kivo_topic_recorder_free. */
typedef struct KivoTopicRecorder KivoTopicRecorder;
/* A started recording; freed by kivo_recording_handle_free. */
typedef struct KivoRecordingHandle KivoRecordingHandle;
/* One monitor of a recording; ended by kivo_recording_subscription_close. */
typedef struct KivoRecordingSubscription KivoRecordingSubscription;

/* Options of a topic recorder. */
typedef struct KivoRecorderOptions {
  uint32_t compression; /* MCAP chunk compression: 0 LZ4, 1 Zstandard, 2 none */
  uint64_t chunk_size;  /* chunk size in bytes; 0 means 4194304 (4 MiB); at most 67108864 (64 MiB) */
} KivoRecorderOptions;

/* One channel of a stopped recording. */
typedef struct KivoRecordingChannelSummary {
  uint16_t channel_id;    /* the MCAP channel ID, from 1 in registration order */
  char* name;             /* the MCAP topic ("/" and the channel name); NULL when it holds a NUL byte */
  uint64_t message_count; /* messages written on the channel */
} KivoRecordingChannelSummary;

/* What kivo_recording_handle_stop reports; released by kivo_recording_summary_free. */
typedef struct KivoRecordingSummary {
  uint64_t messages_written;             /* messages in the file */
  uint64_t file_size_bytes;              /* size of the finished file */
  double duration_s;                     /* seconds from the start to the end of the final write */
  uint64_t total_frames;                 /* messages the channel trackers counted */
  uint64_t total_drops;                  /* gaps the channel trackers detected */
  double frame_drop_rate;                /* mean of the channels' drop rates, 0 without channels */
  double sync_offset_mean_ms;            /* mean log-time spread of the synced groups */
  double sync_offset_max_ms;             /* largest such offset */
  double sync_completeness;              /* share of synced groups with every channel */
  uint32_t alerts_raised;                /* alerts the recording raised */
  double stats_duration_s;               /* the statistics' duration in seconds */
  KivoRecordingChannelSummary* channels; /* NULL when there are none */
  size_t channel_count;
} KivoRecordingSummary;

/* The status a status monitor receives. */
typedef struct KivoRecordingStatus {
  uint32_t paused;           /* 1 while paused, else 0 */
  uint64_t messages_written; /* messages written so far */
  double elapsed_s;          /* seconds since the recording started */
} KivoRecordingStatus;

/* One channel of a metrics snapshot. */
typedef struct KivoRecordingChannelMetrics {
  const char* name;    /* the channel's configured name (NUL bytes shown as blanks) */
  uint16_t channel_id; /* the MCAP channel ID */
  double rate_hz;      /* measured messages per second */
  double drop_rate;    /* detected gaps / messages received */
  uint8_t has_ms_since_last_frame;
  uint64_t ms_since_last_frame; /* 0 when has_ms_since_last_frame is 0 */
  double jitter_us;             /* standard deviation of the recent intervals */
  uint8_t healthy;              /* 0 while the channel is flagged as stalled, else 1 */
  uint8_t has_last_outage_ms;
  uint64_t last_outage_ms; /* length of the last ended stall; 0 when has_last_outage_ms is 0 */
} KivoRecordingChannelMetrics;

/* The metrics snapshot a metrics monitor receives. */
typedef struct KivoRecordingMetrics {
  double frame_drop_rate;                      /* tested by the alert rule "frame_drop_rate" */
  double frame_jitter_us;                      /* tested by the alert rule "frame_jitter_us" */
  double sync_offset_ms;                       /* tested by the alert rule "sync_offset_ms" */
  double sync_completeness;                    /* 1.0 while nothing has been counted */
  uint64_t timestamp_ns;                       /* wall-clock time of the snapshot, ns since the Unix epoch */
  const KivoRecordingChannelMetrics* channels; /* channels that have written a message; NULL when none */
  size_t channels_len;
} KivoRecordingMetrics;

/* An alert an alert monitor receives. */
typedef struct KivoRecordingAlert {
  const char* metric;  /* the rule's metric name */
  double value;        /* the measured value */
  double threshold;    /* the rule's threshold */
  const char* message; /* the alert text */
} KivoRecordingAlert;

/*
 * Monitor callback, called on the monitor's thread.
 * @param status    a KivoSubStatus value: 0 a new value; 1 values were
 *                  skipped (alerts only); 2 the recording ended (last call);
 *                  3 the recording's stop failed (last call)
 * @param value     status 0: the KivoRecordingStatus, KivoRecordingMetrics
 *                  or KivoRecordingAlert of the monitor's kind, valid only
 *                  during the call; NULL otherwise
 * @param lagged    status 1: the number of skipped values; 0 otherwise
 * @param error     status 3: the failure's text (NUL bytes shown as
 *                  blanks), valid only during the call; NULL otherwise
 * @param user_data the pointer given when registering, unchanged
 */
typedef void (*KivoRecordingCallback)(uint8_t status, const void* value, uint64_t lagged, const char* error,
                                      void* user_data);

/**
 * Creates an empty topic recorder.
 *
 * @param options the options, read during the call; NULL means LZ4 and
 *        4 MiB chunks.
 * @param out_recorder receives the recorder (NULL on failure), owned by the
 *        caller until it is freed with kivo_topic_recorder_free.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out_recorder or a
 *         compression above 2.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_topic_recorder_create(const KivoRecorderOptions* options,
                                            KivoTopicRecorder** out_recorder) KIVO_NOEXCEPT;

/**
 * Registers a channel: a topic of `dev`, named "{serial number}/{topic}",
 * or, with `dev` NULL or for a global topic, the global topic named by its
 * path. Channel names are unique within a recorder.
 *
 * @param recorder the recorder.
 * @param dev the device whose topic it is, or NULL for a global topic.
 * @param topic the topic path (UTF-8, not empty), read during the call.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL recorder, an empty topic,
 *         a device topic without a device, or a name already registered
 *         ("duplicate channel: {name}"); KIVO_ERR_NOT_FOUND for an unknown
 *         or internal topic; KIVO_ERR_UNSUPPORTED for a resource that is not
 *         a topic or a topic that cannot be recorded.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_topic_recorder_record(KivoTopicRecorder* recorder, const KivoDevice* dev,
                                            const char* topic) KIVO_NOEXCEPT;

/**
 * Starts a recording of the channels registered so far. The recorder is not
 * changed and may start further recordings.
 *
 * @param recorder the recorder.
 * @param output_path the MCAP file to write (UTF-8); its directory must
 *        exist. The recording is written beside it under the hidden name
 *        ".{name}.{uuid}.tmp" and renamed to it when finished (stop, free,
 *        or the process's exit), so an existing file there is replaced
 *        only by a finished recording; a process killed while recording
 *        leaves the temporary file, readable up to about a second before
 *        the kill, and the next start in the directory names it in a log
 *        line. Chunks are closed when full or about a second after their
 *        first message.
 * @param out_handle receives the recording (NULL on failure), owned by the
 *        caller until it is freed with kivo_recording_handle_free.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument, an empty path
 *         or no channels, a chunk size above 64 MiB, an output path that
 *         is not a regular file (FIFO, socket, device, directory) or that
 *         another recording is writing; KIVO_ERR_DISCONNECTED for a channel whose device
 *         is no longer connected; KIVO_ERR_IO when the file cannot be made;
 *         the statuses of kivo_topic_recorder_record for topics that
 *         changed.
 *
 * Threads: any thread; waits on the calling thread.
 */
KIVO_API int32_t kivo_topic_recorder_start(KivoTopicRecorder* recorder, const char* output_path,
                                           KivoRecordingHandle** out_handle) KIVO_NOEXCEPT;

/**
 * Frees a recorder. Recordings it started go on.
 *
 * @param recorder the recorder, or NULL (nothing happens).
 *
 * Threads: any thread, once per recorder, when no call on it runs.
 */
KIVO_API void kivo_topic_recorder_free(KivoTopicRecorder* recorder) KIVO_NOEXCEPT;

/**
 * Pauses a recording: messages that arrive meanwhile are not written.
 *
 * @param h the recording.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL handle, a recording that
 *         is stopping or stopped, or a call from a callback of this
 *         recording.
 *
 * Threads: any thread but this recording's monitor threads; waits for the
 * recording's answer.
 */
KIVO_API int32_t kivo_recording_handle_pause(KivoRecordingHandle* h) KIVO_NOEXCEPT;

/**
 * Resumes a paused recording.
 *
 * @param h the recording, as for kivo_recording_handle_pause.
 * @return KIVO_OK; the refusals of kivo_recording_handle_pause.
 *
 * Threads: as kivo_recording_handle_pause.
 */
KIVO_API int32_t kivo_recording_handle_resume(KivoRecordingHandle* h) KIVO_NOEXCEPT;

/**
 * Stops a recording, finishes its file and fills `out_summary`. Every live
 * monitor of the recording gets its last call (status 2, or 3 when the stop
 * failed) and its thread has ended when this returns.
 *
 * @param h the recording.
 * @param out_summary set to all zero first; filled on success and then
 *        owned by the caller until kivo_recording_summary_free frees its
 *        arrays.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument, a second stop
 *         ("recording is stopping or already stopped") or a call from any
 *         recording callback; the recording's failure otherwise (a failed
 *         stop is final).
 *
 * Threads: any thread that runs no recording callback; waits on it.
 */
KIVO_API int32_t kivo_recording_handle_stop(KivoRecordingHandle* h, KivoRecordingSummary* out_summary) KIVO_NOEXCEPT;

/**
 * Frees a recording handle, stopping the recording first when it still
 * runs (a failed stop is logged). Refused, with the reason as the last
 * error and nothing freed, inside any recording callback and while another
 * thread stops the recording (free it again afterwards).
 *
 * @param h the handle, or NULL (nothing happens).
 *
 * Threads: any thread that runs no recording callback.
 */
KIVO_API void kivo_recording_handle_free(KivoRecordingHandle* h) KIVO_NOEXCEPT;

/**
 * Registers a monitor of the recording's status: the current status at once
 * (status 0), then each change, then status 2 when the recording stops;
 * status 3 with the error text, at once, when writing the file failed (a
 * full disk): nothing more is written and the stop returns that error.
 *
 * @param h the recording.
 * @param cb the callback, called on the monitor's thread; not NULL.
 * @param user_data handed to every call of cb, unchanged.
 * @param out receives the monitor (NULL on failure), owned by the caller
 *        until it is closed with kivo_recording_subscription_close.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument or a recording
 *         that is stopping or stopped; KIVO_ERR_INTERNAL when its thread
 *         cannot start.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_recording_handle_watch_status(KivoRecordingHandle* h, KivoRecordingCallback cb, void* user_data,
                                                    KivoRecordingSubscription** out) KIVO_NOEXCEPT;

/**
 * Registers a monitor of the recording's metrics snapshots: the current
 * snapshot at once, then each new one, then status 2 when the recording
 * stops.
 *
 * @param h the recording, as for kivo_recording_handle_watch_status.
 * @param cb the callback, as for kivo_recording_handle_watch_status.
 * @param user_data as for kivo_recording_handle_watch_status.
 * @param out receives the monitor (NULL on failure), to be closed with
 *        kivo_recording_subscription_close.
 * @return as kivo_recording_handle_watch_status.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_recording_handle_watch_metrics(KivoRecordingHandle* h, KivoRecordingCallback cb, void* user_data,
                                                     KivoRecordingSubscription** out) KIVO_NOEXCEPT;

/**
 * Registers a monitor of the alerts the recording raises from now on: each
 * alert (status 0), status 1 with the number of alerts a slow callback
 * missed, and status 2 when the recording stops.
 *
 * @param h the recording, as for kivo_recording_handle_watch_status.
 * @param cb the callback, as for kivo_recording_handle_watch_status.
 * @param user_data as for kivo_recording_handle_watch_status.
 * @param out receives the monitor (NULL on failure), to be closed with
 *        kivo_recording_subscription_close.
 * @return as kivo_recording_handle_watch_status.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_recording_handle_watch_alerts(KivoRecordingHandle* h, KivoRecordingCallback cb, void* user_data,
                                                    KivoRecordingSubscription** out) KIVO_NOEXCEPT;

/**
 * Ends a monitor and frees it: no callback of it runs after the return, not
 * even status 2. The recording goes on.
 *
 * @param mon the monitor, or NULL (returns KIVO_OK).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG inside any recording callback (the
 *         monitor is left as it is).
 *
 * Threads: any thread that runs no recording callback.
 */
KIVO_API int32_t kivo_recording_subscription_close(KivoRecordingSubscription* mon) KIVO_NOEXCEPT;

/**
 * Frees the channel names and the channel array of a summary and sets the
 * whole record to zero, so that a second call does nothing.
 *
 * @param summary the summary, or NULL (nothing happens).
 *
 * Threads: any thread.
 */
KIVO_API void kivo_recording_summary_free(KivoRecordingSummary* summary) KIVO_NOEXCEPT;

KIVO_C_END

#endif /* KIVO_SDK_C_RECORDING_H */
