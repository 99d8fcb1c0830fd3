// The recording behind a KivoRecordingHandle: the engine's handle (present
// from the start until a stop takes it), the receivers of its status and
// metrics and the sender of its alerts, the monitors registered on it, and
// its stop state (0 running, 1 stopping, 2 stopped), changed from running to
// stopping by one compare-and-exchange, so exactly one stop runs.
//
// Its address is the recording's identity for the callback marker.
//
// The handle lock serialises a stop's taking of the engine's handle against
// pause and resume (which hold it until the engine's answer) and against
// monitor registration; the monitor lock is held only while the list is read
// or appended. Neither is held while a monitor thread is joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_recording/handle/recording_handle.hpp"
#include "recording/monitor.hpp"

namespace kivo_sdk_c {

enum class StopState : std::uint8_t { Running = 0, Stopping = 1, Stopped = 2 };

class ActiveRecording {
 public:
  explicit ActiveRecording(kivo_recording::RecordingHandle handle);
  ActiveRecording(const ActiveRecording&) = delete;
  ActiveRecording& operator=(const ActiveRecording&) = delete;

  const void* id() const noexcept { return this; }
  StopState stop_state() const noexcept { return static_cast<StopState>(stop_state_.load()); }

  // Stops the recording and ends its monitors (status 2 after a successful
  // stop, 3 with the text after a failed one). The status, with the last
  // error, when it was already stopping or stopped ("recording is stopping
  // or already stopped") or the stop failed (the failure is final).
  kivo::Result<kivo_recording::RecordingSummary, std::int32_t> stop();
  // stop() when the recording runs; nothing (and no last error) when a stop
  // had begun already.
  std::optional<kivo::Result<kivo_recording::RecordingSummary, std::int32_t>> stop_if_running();

  // The engine's pause (true) or resume (false), waited for.
  std::int32_t control(bool pause);

  // Registers a monitor of `kind`: starts its thread, lists it, hands it to
  // `publish` and then lets it go. "recording is not active" once a stop
  // has begun.
  kivo::Result<std::shared_ptr<RecordingMonitor>, std::int32_t> watch(
      MonitorKind kind, KivoRecordingCallback cb, void* user_data,
      const std::function<void(std::shared_ptr<RecordingMonitor>)>& publish);

 private:
  kivo::rt::watch::Receiver<kivo_recording::RecordingStatus> status_;
  kivo::rt::watch::Receiver<kivo_recording::RecordingMetrics> metrics_;
  kivo::rt::broadcast::Sender<kivo_recording::RecordingAlert> alerts_;
  std::mutex handle_m_;
  std::optional<kivo_recording::RecordingHandle> handle_;
  std::mutex monitors_m_;
  std::vector<std::weak_ptr<RecordingMonitor>> monitors_;
  std::atomic<std::uint8_t> stop_state_{0};
};

}  // namespace kivo_sdk_c
