// The capture of the target device's tf and tf_static contributions.
#include <fmt/format.h>

#include "kivo_rt/select.hpp"
#include "kivo_sdk/calibration_recording/recording.hpp"
#include "recording_state.hpp"

namespace kivo_sdk::calibration_recording {
namespace {

// Runs until it is cancelled, receiving or decoding fails, or frames is closed. A failure is
// recorded as a problem and ends the capture of this topic only.
kivo::rt::Task<void> transform_capture_task(std::shared_ptr<RecordingShared> s, hub::RawSubscription sub,
                                            TransformTopic topic, kivo::rt::CancellationToken cancel) {
  const char* name = topic == TransformTopic::Tf ? "tf" : "tf_static";
  const auto index = static_cast<std::size_t>(topic);
  for (;;) {
    auto got = co_await kivo::rt::select_biased(cancel.cancelled(), sub.next_raw());
    if (got.index() == 0) co_return;
    auto raw = std::get<1>(std::move(got));
    // A receive error is turned into the same result type as a decode error, so one branch below
    // handles both.
    auto message = raw ? hub::Subscription<FrameTransforms>::decode(**raw, sub.data_format())
                       : kivo::Result<FrameTransforms, SdkError>(kivo::err(std::move(raw).error()));
    if (!message) {
      s->problems.record_problem(fmt::format("/{} capture stopped: {}", name, message.error().to_string()));
      co_return;
    }
    auto record = to_json_record(*message, s->now_ns());
    // The history is served first, since the next line moves the record away.
    s->history.append(topic, record);
    s->offer_frame(TransformEntry{std::move(record), topic});
    // Counted once it is in the history, so a count seen covers the record.
    s->captured[index].fetch_add(1);
    if (s->frames.closed()) co_return;
  }
}

}  // namespace

void CalibrationRecording::spawn_transform_capture(const kivo::rt::Handle& runtime) {
  std::lock_guard l(shared_->capture_m);
  for (std::size_t i = 0; i < 2; ++i) {
    auto& sub = shared_->pending_capture[i];
    if (!sub) continue;
    capture_.push_back(runtime.spawn(
        transform_capture_task(shared_, std::move(*sub).into_raw(), static_cast<TransformTopic>(i), capture_cancel_)));
    // A moved-from optional still counts as holding a value; the reset keeps a second call from
    // starting another task on it.
    sub.reset();
  }
}

kivo::rt::Task<void> CalibrationRecording::stop_capture() {
  // Cancelling first is what lets the waits below end on an idle topic; after the clear, a second
  // call has nothing to wait for.
  capture_cancel_.cancel();
  for (auto& h : capture_) (void)co_await h;
  capture_.clear();
}

}  // namespace kivo_sdk::calibration_recording
