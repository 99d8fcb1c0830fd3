// Recording monitors: one thread ("kivo-recording-monitor") per registration
// that feeds the host's recording callback with the values of one of the
// recording's channels (status, metrics or alerts).
//
// The thread first waits at its start gate, which the registering call
// opens once the monitor is listed with its recording and handed out; a
// gate closed unopened ends the thread without any callback. Then: the
// current value (status and metrics), each new value, a lag of the alert
// channel as status 1, and the end the monitor's state channel announces:
// Ended (status 2), Failed (status 3 with the text) or Closed (no call). A
// status that carries an output failure ends a status monitor as Failed. A
// value source that goes away only stops being watched: the monitor lives
// until its recording's stop or its own close.
//
// Each wait runs on the hub's runtime; the callbacks run between two waits,
// outside any runtime context, with the thread marked as inside a callback
// of its recording. Log target "kivo_sdk_c::recording".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "frame/thread_starts.hpp"
#include "kivo_core/result.hpp"
#include "kivo_recording/alert/alert_monitor.hpp"
#include "kivo_recording/alert/recording_status.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/watch.hpp"
#include "kivo_sdk_c/recording.h"

namespace kivo_sdk_c {

inline constexpr std::string_view kMonitorThreadName = "kivo-recording-monitor";

enum class MonitorKind : std::uint8_t { Status = 0, Metrics = 1, Alerts = 2 };

// What a monitor is told to do; Running keeps it delivering.
struct MonitorState {
  enum class Kind : std::uint8_t { Running, Closed, Ended, Failed };
  Kind kind = Kind::Running;
  std::string text;  // for Failed
};

// Where a monitor's values come from.
using MonitorSource = std::variant<kivo::rt::watch::Receiver<kivo_recording::RecordingStatus>,
                                   kivo::rt::watch::Receiver<kivo_recording::RecordingMetrics>,
                                   kivo::rt::broadcast::Receiver<kivo_recording::RecordingAlert>>;

// The gate a monitor thread waits at before its first callback.
class StartGate {
 public:
  // Lets the thread go on.
  void open();
  // Ends the thread without a callback, unless it was opened.
  void close();
  // True once opened, false once closed.
  bool wait();

 private:
  enum class State : std::uint8_t { Waiting, Open, Closed };
  std::mutex m_;
  std::condition_variable cv_;
  State state_ = State::Waiting;
};

// Closes the gate when it goes unopened.
class GateOpener {
 public:
  explicit GateOpener(std::shared_ptr<StartGate> gate) : gate_(std::move(gate)) {}
  GateOpener(GateOpener&&) noexcept = default;
  GateOpener& operator=(GateOpener&&) = delete;
  ~GateOpener() {
    if (gate_) gate_->close();
  }
  void open() {
    gate_->open();
    gate_.reset();
  }

 private:
  std::shared_ptr<StartGate> gate_;
};

class RecordingMonitor {
 public:
  struct Completion {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    void set();
    void wait();
  };

  explicit RecordingMonitor(kivo::rt::watch::Sender<MonitorState> state) : state_(std::move(state)) {}
  RecordingMonitor(const RecordingMonitor&) = delete;
  RecordingMonitor& operator=(const RecordingMonitor&) = delete;
  // Closes the monitor (as close(Closed)) unless that was done.
  ~RecordingMonitor();

  // Publishes `state`, waits for the thread (never on the thread itself)
  // and for its state to be released. Later calls only publish.
  void close(MonitorState state);
  // True on the monitor's own thread.
  bool on_own_thread() const;

 private:
  friend kivo::Result<std::shared_ptr<RecordingMonitor>, std::int32_t> start_monitor(const void*, MonitorSource,
                                                                                     KivoRecordingCallback, void*,
                                                                                     std::shared_ptr<StartGate>);
  kivo::rt::watch::Sender<MonitorState> state_;
  std::shared_ptr<Completion> completion_ = std::make_shared<Completion>();
  mutable std::mutex worker_m_;
  std::thread worker_;
  std::thread::id thread_id_;
};

// Starts the thread of a monitor of the recording `recording_id` (its
// identity for the callback marker), waiting at `gate`. A thread that cannot
// start fails with KIVO_ERR_INTERNAL and "failed to spawn recording monitor:
// {}".
kivo::Result<std::shared_ptr<RecordingMonitor>, std::int32_t> start_monitor(const void* recording_id,
                                                                            MonitorSource source,
                                                                            KivoRecordingCallback cb, void* user_data,
                                                                            std::shared_ptr<StartGate> gate);

// The starts the monitor threads go through (a test puts in starts that
// refuse).
ThreadStartsSlot& monitor_thread_starts() noexcept;

}  // namespace kivo_sdk_c
