// Recording family: topic recorders, recordings (pause, resume, stop with
// its summary, free) and their monitors.
#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "device/handle.hpp"
#include "frame/c_str.hpp"
#include "frame/call_frame.hpp"
#include "frame/callback_markers.hpp"
#include "frame/last_error.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk_c.h"
#include "log_targets.hpp"
#include "recording/c_values.hpp"
#include "recording/handles.hpp"
#include "recording/start.hpp"

using namespace kivo_sdk_c;

namespace {

// Serves both pause and resume. Only a callback of this same recording is refused, so a callback
// may pause or resume a different recording; stop and free are stricter and refuse inside the
// callback of any recording.
std::int32_t control(KivoRecordingHandle* h, bool pause) {
  if (h == nullptr) return fail(kErrInvalidArg, "NULL recording handle");
  // The copied shared_ptr keeps the recording object alive to the end of the call, even if the
  // handle is released after this line.
  const std::shared_ptr<ActiveRecording> recording = h->object;
  if (in_own_recording_callback(recording->id())) {
    return fail(kErrInvalidArg, "recording control from its callback is not allowed");
  }
  return recording->control(pause);
}

// Common body of the three watch calls. A monitor reaches the caller only through the boxed
// subscription in *out, which must later be given to kivo_recording_subscription_close.
std::int32_t watch(KivoRecordingHandle* h, MonitorKind kind, KivoRecordingCallback cb, void* user_data,
                   KivoRecordingSubscription** out) {
  // Checked before the other arguments so that *out can be cleared first; every later failure then
  // leaves NULL there and not an old pointer.
  if (out == nullptr) return fail(kErrInvalidArg, "NULL recording subscription output");
  *out = nullptr;
  if (cb == nullptr) return fail(kErrInvalidArg, "NULL recording callback");
  if (h == nullptr) return fail(kErrInvalidArg, "NULL recording handle");
  // The handle is boxed in this hand-out step and not after watch() returns, because the monitor's
  // thread waits at its gate until the hand-out is done. The first callback can therefore already
  // find the subscription in *out.
  auto monitor = h->object->watch(kind, cb, user_data, [&](std::shared_ptr<RecordingMonitor> m) {
    *out = box_handle<KivoRecordingSubscription>(std::move(m));
  });
  if (!monitor) return monitor.error();
  return kOk;
}

}  // namespace

extern "C" {

// NULL options behave like zeroed ones: compression 0 and the default chunk size.
int32_t kivo_topic_recorder_create(const KivoRecorderOptions* options, KivoTopicRecorder** out_recorder) noexcept {
  return call_frame("kivo_topic_recorder_create", [&]() -> int32_t {
    if (out_recorder == nullptr) return fail(kErrInvalidArg, "NULL out_recorder");
    *out_recorder = nullptr;
    std::uint32_t compression = 0;
    std::uint64_t chunk_size = 0;
    if (options != nullptr) {
      compression = options->compression;
      chunk_size = options->chunk_size;
    }
    // The C field is a plain integer, so the range is checked before the cast to the enum below:
    // 0, 1 and 2 pass, 3 is refused.
    if (compression > 2) return fail(kErrInvalidArg, "invalid recording compression");
    if (chunk_size == 0) chunk_size = kivo_recording::kDefaultChunkSize;
    *out_recorder = box_handle<KivoTopicRecorder>(
        std::make_shared<TopicRecorder>(static_cast<kivo_recording::RecordingCompression>(compression), chunk_size));
    return kOk;
  });
}

// Resolves the topic now and stores its schema id and global flag with the channel. Starting a
// recording looks the topic up again and compares both, so these values must stay as found here.
int32_t kivo_topic_recorder_record(KivoTopicRecorder* recorder, const KivoDevice* dev, const char* topic) noexcept {
  return call_frame("kivo_topic_recorder_record", [&]() -> int32_t {
    if (recorder == nullptr) return fail(kErrInvalidArg, "NULL recorder");
    auto text = c_str_arg(topic);
    if (!text) return text.error();
    if (text->empty()) return fail(kErrInvalidArg, "empty topic path");
    // A NULL device is not refused here; the lookup accepts it for global topics only.
    const kivo_sdk::device::KivoDevice* device = dev != nullptr ? &handle_object(dev) : nullptr;
    auto found = lookup_recording_topic(device, *text);
    if (!found) return found.error();
    RecorderChannel channel;
    channel.topic = std::string(*text);
    channel.schema_id = found->schema_id;
    channel.global = found->global;
    // For serial "A1" and topic "x/y", a device topic is named "A1/x/y" and keeps the serial. A
    // global topic is named "x/y" without a serial even when a device was passed, so registering
    // it again through a second device fails as a duplicate.
    if (device != nullptr && !found->global) {
      channel.name = fmt::format("{}/{}", device->serial_number(), *text);
      channel.device_sn = device->serial_number();
    } else {
      channel.name = channel.topic;
    }
    auto added = recorder->object->add(std::move(channel));
    if (!added) return added.error();
    return kOk;
  });
}

// The recorder is only read, so it can be started again or given more channels afterwards; a
// recording already started does not pick those up.
int32_t kivo_topic_recorder_start(KivoTopicRecorder* recorder, const char* output_path,
                                  KivoRecordingHandle** out_handle) noexcept {
  return call_frame("kivo_topic_recorder_start", [&]() -> int32_t {
    if (out_handle == nullptr) return fail(kErrInvalidArg, "NULL out_handle");
    *out_handle = nullptr;
    if (recorder == nullptr) return fail(kErrInvalidArg, "NULL recorder");
    auto path = c_str_arg(output_path);
    if (!path) return path.error();
    if (path->empty()) return fail(kErrInvalidArg, "empty output path");
    auto recording = start_recording(*recorder->object, std::string(*path));
    if (!recording) return recording.error();
    *out_handle = box_handle<KivoRecordingHandle>(std::move(recording).value());
    return kOk;
  });
}

// Recordings already started are built from the engine's handle alone and do not refer to the
// recorder, so the two can be freed in either order.
void kivo_topic_recorder_free(KivoTopicRecorder* recorder) noexcept {
  call_frame("kivo_topic_recorder_free", [&] { release_handle(recorder); });
}

int32_t kivo_recording_handle_pause(KivoRecordingHandle* h) noexcept {
  return call_frame("kivo_recording_handle_pause", [&]() -> int32_t { return control(h, true); });
}

int32_t kivo_recording_handle_resume(KivoRecordingHandle* h) noexcept {
  return call_frame("kivo_recording_handle_resume", [&]() -> int32_t { return control(h, false); });
}

// Stops the recording but keeps the handle, which still has to go through
// kivo_recording_handle_free.
int32_t kivo_recording_handle_stop(KivoRecordingHandle* h, KivoRecordingSummary* out_summary) noexcept {
  return call_frame("kivo_recording_handle_stop", [&]() -> int32_t {
    if (out_summary == nullptr) return fail(kErrInvalidArg, "NULL recording summary");
    // Zeroed before the remaining checks, so a failed stop leaves an empty summary. A summary
    // still holding an earlier result must be freed before it is passed in again, since its
    // members are overwritten here.
    std::memset(out_summary, 0, sizeof *out_summary);
    if (h == nullptr) return fail(kErrInvalidArg, "NULL recording handle");
    // The check takes no recording id: a callback of any recording is refused, not just one of
    // this recording.
    if (in_recording_callback()) return fail(kErrInvalidArg, "stop/free from a recording callback is not allowed");
    const std::shared_ptr<ActiveRecording> recording = h->object;
    auto summary = recording->stop();
    if (!summary) return summary.error();
    fill_summary(summary.value(), *out_summary);
    return kOk;
  });
}

// Stops a running recording first, then releases the handle. With no status to return, a refusal
// shows only in the last error, and the handle then stays valid and must be freed later.
void kivo_recording_handle_free(KivoRecordingHandle* h) noexcept {
  call_frame("kivo_recording_handle_free", [&] {
    if (h == nullptr) return;
    if (in_recording_callback()) {
      set_last_error("free from a recording callback is not allowed");
      return;
    }
    const std::shared_ptr<ActiveRecording> recording = h->object;
    // Holds a result only when this call did the stopping. A failure of that stop is logged and
    // does not keep the handle from being released.
    if (auto stopped = recording->stop_if_running()) {
      if (!stopped->ok()) {
        KIVO_ERROR(log_target::kRecording, "implicit recording stop failed: {}",
                   last_error() != nullptr ? last_error() : "");
      }
    } else if (recording->stop_state() == StopState::Stopping) {
      // Another thread's stop owns the handle until it returns.
      set_last_error("cannot free a stopping recording");
      // The handle is kept here, so the caller has to free it again once the other stop has
      // returned.
      return;
    }
    // Reached after the implicit stop, successful or not, and for a recording that was already
    // stopped.
    release_handle(h);
  });
}

int32_t kivo_recording_handle_watch_status(KivoRecordingHandle* h, KivoRecordingCallback cb, void* user_data,
                                           KivoRecordingSubscription** out) noexcept {
  return call_frame("kivo_recording_handle_watch_status",
                    [&]() -> int32_t { return watch(h, MonitorKind::Status, cb, user_data, out); });
}

int32_t kivo_recording_handle_watch_metrics(KivoRecordingHandle* h, KivoRecordingCallback cb, void* user_data,
                                            KivoRecordingSubscription** out) noexcept {
  return call_frame("kivo_recording_handle_watch_metrics",
                    [&]() -> int32_t { return watch(h, MonitorKind::Metrics, cb, user_data, out); });
}

int32_t kivo_recording_handle_watch_alerts(KivoRecordingHandle* h, KivoRecordingCallback cb, void* user_data,
                                           KivoRecordingSubscription** out) noexcept {
  return call_frame("kivo_recording_handle_watch_alerts",
                    [&]() -> int32_t { return watch(h, MonitorKind::Alerts, cb, user_data, out); });
}

// Also needed for a monitor that ended with its recording, as the subscription handle is released
// only here. NULL counts as success.
int32_t kivo_recording_subscription_close(KivoRecordingSubscription* mon) noexcept {
  return call_frame("kivo_recording_subscription_close", [&]() -> int32_t {
    if (mon == nullptr) return kOk;
    // Closing waits for the monitor's thread, so two callbacks closing each other's monitors would
    // wait forever; hence the refusal in any recording's callback. The second test covers the
    // monitor's own thread, which cannot wait for itself.
    if (in_recording_callback() || mon->object->on_own_thread()) {
      return fail(kErrInvalidArg, "cannot close a monitor from a recording callback");
    }
    // The first close returns only when the thread is done, so the handle is released after the
    // last callback.
    mon->object->close(MonitorState{MonitorState::Kind::Closed, {}});
    release_handle(mon);
    return kOk;
  });
}

// Releases what the summary holds; the struct itself is the caller's memory and is not freed.
void kivo_recording_summary_free(KivoRecordingSummary* summary) noexcept {
  call_frame("kivo_recording_summary_free", [&] {
    if (summary != nullptr) free_summary(*summary);
  });
}

}  // extern "C"
