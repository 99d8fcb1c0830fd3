/*
 * Carries a recording's status, metrics or alerts to a host callback on a thread of its own.
 * start_monitor builds the state channel and starts the worker, which waits at the start gate,
 * sends the current status or metrics, and then blocks for one event at a time and passes it on.
 * Each wait listens to the source and to the state channel, through which close tells the worker
 * how to end. The thread shares the loop data, the gate and the completion but holds no reference
 * to the monitor, so dropping the monitor's last reference can end the thread.
 */
#include "recording/monitor.hpp"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <utility>

#include "frame/block_on.hpp"
#include "frame/call_frame.hpp"
#include "frame/callback_markers.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"
#include "log_targets.hpp"
#include "recording/c_values.hpp"

namespace kivo_sdk_c {

namespace {

using kivo_recording::RecordingAlert;
using kivo_recording::RecordingMetrics;
using kivo_recording::RecordingStatus;

// One step of the loop: a value, a lag, or the end the state channel gave.
struct MonitorEvent {
  // Ended and Failed each lead to one last host call; Closed ends the loop without one.
  enum class Kind : std::uint8_t { Value, Lagged, Ended, Failed, Closed };
  Kind kind = Kind::Closed;
  std::variant<std::monostate, RecordingStatus, RecordingMetrics, RecordingAlert> value;
  std::uint64_t lagged = 0;
  std::string text;
};

// Lives across the steps of the loop: each step is a new task that shares this object, so the
// receivers keep their position from one event to the next.
struct MonitorLoop {
  MonitorSource source;
  kivo::rt::watch::Receiver<MonitorState> state;
  bool source_open = true;
};

// The state channel's news: nothing for Running.
std::optional<MonitorEvent> state_event(const kivo::Result<kivo::Unit, kivo::rt::watch::RecvError>& changed,
                                        kivo::rt::watch::Receiver<MonitorState>& state) {
  using K = MonitorEvent::Kind;
  // The state's sender is gone, so no further news can come; the monitor ends silently.
  if (!changed.ok()) return MonitorEvent{K::Closed, {}, 0, {}};
  // Marks the state as seen, so the next changed() waits for a newer one instead of returning this
  // one again.
  MonitorState now = state.borrow_and_update();
  switch (now.kind) {
    case MonitorState::Kind::Running: return std::nullopt;
    case MonitorState::Kind::Closed: return MonitorEvent{K::Closed, {}, 0, {}};
    case MonitorState::Kind::Ended: return MonitorEvent{K::Ended, {}, 0, {}};
    case MonitorState::Kind::Failed: return MonitorEvent{K::Failed, {}, 0, std::move(now.text)};
  }
  return std::nullopt;
}

// The next event of the loop: the state channel's news, or the source's.
// `wait(loop)` is the source's next news and `take(loop, news)` its event, or
// nothing to wait again (clearing `source_open` once the source is gone).
template <class Wait, class Take>
kivo::rt::Task<MonitorEvent> next_event(std::shared_ptr<MonitorLoop> loop, Wait wait, Take take) {
  for (;;) {
    // A closed source would answer each wait at once and make this loop spin, so from then on only
    // the state channel is awaited. The monitor thus outlives its source until a close says how it
    // ended.
    if (!loop->source_open) {
      auto changed = loop->state.changed();
      auto got = co_await changed;
      if (auto ev = state_event(got, loop->state)) co_return std::move(*ev);
      continue;
    }
    auto either = kivo::rt::select(loop->state.changed(), wait(*loop));
    auto got = co_await either;
    // Index 0 is the state channel's news, index 1 the source's.
    if (got.index() == 0) {
      if (auto ev = state_event(std::get<0>(got), loop->state)) co_return std::move(*ev);
      continue;
    }
    // An empty result means the source has just closed; the next round takes the branch for the
    // state channel alone.
    if (auto ev = take(*loop, std::get<1>(got))) co_return std::move(*ev);
  }
}

template <class T>
kivo::rt::Task<MonitorEvent> next_from_watch(std::shared_ptr<MonitorLoop> loop) {
  return next_event(
      std::move(loop), [](MonitorLoop& l) { return std::get<kivo::rt::watch::Receiver<T>>(l.source).changed(); },
      [](MonitorLoop& l, const auto& changed) -> std::optional<MonitorEvent> {
        if (!changed.ok()) {
          l.source_open = false;  // the recording's sender is gone
          return std::nullopt;
        }
        MonitorEvent ev;
        ev.kind = MonitorEvent::Kind::Value;
        T value = std::get<kivo::rt::watch::Receiver<T>>(l.source).borrow_and_update();
        if constexpr (std::is_same_v<T, RecordingStatus>) {
          // A failed output ends the status monitor at once, as a failed stop.
          if (!value.error.empty()) {
            // The event's value is left empty, so the host gets the error text with a null record.
            // The source is not marked closed, because a Failed event ends the monitor's loop.
            ev.kind = MonitorEvent::Kind::Failed;
            ev.text = value.error;
            return ev;
          }
        }
        ev.value = std::move(value);
        return ev;
      });
}

kivo::rt::Task<MonitorEvent> next_alert(std::shared_ptr<MonitorLoop> loop) {
  using Receiver = kivo::rt::broadcast::Receiver<RecordingAlert>;
  return next_event(
      std::move(loop), [](MonitorLoop& l) { return std::get<Receiver>(l.source).recv(); },
      [](MonitorLoop& l, auto& alert) -> std::optional<MonitorEvent> {
        MonitorEvent ev;
        if (alert.ok()) {
          ev.kind = MonitorEvent::Kind::Value;
          ev.value = std::move(alert).value();
          return ev;
        }
        // A lag is not an end: the skipped count goes to the host and the next step receives again
        // from the same source. Any other error counts as the channel being closed.
        if (alert.error().is_lagged()) {
          ev.kind = MonitorEvent::Kind::Lagged;
          ev.lagged = alert.error().skipped;
          return ev;
        }
        l.source_open = false;  // every sender is gone
        return std::nullopt;
      });
}

// The cases follow the order of the alternatives in MonitorSource: status, metrics, alerts.
// run_monitor relies on the same order when it tests for index 2, so a change of order must be
// made in both places.
kivo::rt::Task<MonitorEvent> recording_monitor_next(std::shared_ptr<MonitorLoop> loop) {
  switch (loop->source.index()) {
    case 0: return next_from_watch<RecordingStatus>(std::move(loop));
    case 1: return next_from_watch<RecordingMetrics>(std::move(loop));
    default: return next_alert(std::move(loop));
  }
}

// The host call for one event, marked as a callback of the recording.
struct Dispatch {
  const void* recording_id;
  KivoRecordingCallback cb;
  void* user_data;

  // An exception that leaves the callback is logged and dropped here, so it costs the host that
  // one event and the caller's loop goes on.
  void operator()(std::uint8_t status, const MonitorEvent& ev) const noexcept {
    try {
      // This cleaned copy of the text outlives the call below, which keeps error_text valid while
      // the callback runs.
      const std::optional<std::string> error =
          ev.kind == MonitorEvent::Kind::Failed ? std::optional<std::string>(blank_nuls(ev.text)) : std::nullopt;
      const char* error_text = error ? error->c_str() : nullptr;
      with_recording_callback_marker(recording_id, [&] {
        std::visit(
            [&](const auto& v) {
              using V = std::decay_t<decltype(v)>;
              // Lag and end events carry no value and pass a null record. A lag of 5, for example,
              // calls cb(KIVO_SUB_LAGGED, nullptr, 5, nullptr, user_data).
              if constexpr (std::is_same_v<V, std::monostate>) {
                cb(status, nullptr, ev.lagged, error_text, user_data);
              } else {
                const CValue<V> c(v);
                cb(status, c.record(), ev.lagged, error_text, user_data);
              }
            },
            ev.value);
      });
    } catch (...) {
      KIVO_ERROR(log_target::kRecording, "a recording monitor callback failed; ignored");
    }
  }
};

// The monitor's life after its thread started; what it holds is released
// when it returns.
void run_monitor(kivo::rt::Handle rt, std::shared_ptr<StartGate> gate, std::shared_ptr<MonitorLoop> loop,
                 Dispatch dispatch) noexcept {
  // A gate that was closed instead of opened ends the thread without a single host call.
  if (gate->wait()) {
    try {
      // The current value first (alerts have none).
      if (loop->source.index() != 2) {
        MonitorEvent now;
        now.kind = MonitorEvent::Kind::Value;
        std::visit(
            [&](auto& source) {
              if constexpr (!std::is_same_v<std::decay_t<decltype(source)>,
                                            kivo::rt::broadcast::Receiver<RecordingAlert>>) {
                // Reading with update also marks the value as seen, so the loop below does not
                // deliver it a second time.
                now.value = source.borrow_and_update();
              }
            },
            loop->source);
        // A status that already holds an error when the monitor starts is reported as a failure
        // and is the only call made; the loop is never entered.
        if (const auto* s = std::get_if<RecordingStatus>(&now.value); s && !s->error.empty()) {
          now.kind = MonitorEvent::Kind::Failed;
          now.text = s->error;
          // Cleared so that the host gets a null record with the error, as it does for a failure
          // found later in the loop.
          now.value = std::monostate{};
          dispatch(KIVO_SUB_ERROR, now);
          return;
        }
        dispatch(KIVO_SUB_MESSAGE, now);
      }
      for (bool running = true; running;) {
        auto step = block_on_sdk(rt, recording_monitor_next(loop));
        if (!step) {
          KIVO_ERROR(log_target::kRecording, "recording monitor ended abnormally: {}", step.error().message);
          break;
        }
        const MonitorEvent& ev = step.value();
        switch (ev.kind) {
          case MonitorEvent::Kind::Value: dispatch(KIVO_SUB_MESSAGE, ev); break;
          case MonitorEvent::Kind::Lagged: dispatch(KIVO_SUB_LAGGED, ev); break;
          case MonitorEvent::Kind::Ended:
            dispatch(KIVO_SUB_ENDED, ev);
            running = false;
            break;
          case MonitorEvent::Kind::Failed:
            dispatch(KIVO_SUB_ERROR, ev);
            running = false;
            break;
          case MonitorEvent::Kind::Closed: running = false; break;
        }
      }
    } catch (...) {
      KIVO_ERROR(log_target::kRecording, "recording monitor ended abnormally");
    }
  }
}

void monitor_worker(kivo::rt::Handle rt, std::shared_ptr<StartGate> gate, std::shared_ptr<MonitorLoop> loop,
                    Dispatch dispatch, std::shared_ptr<RecordingMonitor::Completion> completion) noexcept {
  kivo::rt::set_current_thread_name(kMonitorThreadName);
  // run_monitor takes its arguments by value, so the receivers and the gate reference it holds are
  // released before the completion is set.
  run_monitor(std::move(rt), std::move(gate), std::move(loop), dispatch);
  completion->set();
}

}  // namespace

void StartGate::open() {
  {
    std::lock_guard l(m_);
    // Only the first decision counts: a close after an open leaves the gate open, and an open
    // after a close leaves it closed.
    if (state_ == State::Waiting) state_ = State::Open;
  }
  cv_.notify_all();
}

void StartGate::close() {
  {
    std::lock_guard l(m_);
    if (state_ == State::Waiting) state_ = State::Closed;
  }
  cv_.notify_all();
}

bool StartGate::wait() {
  std::unique_lock l(m_);
  // The predicate covers a gate decided before the worker got here, as well as spurious wake-ups.
  cv_.wait(l, [&] { return state_ != State::Waiting; });
  return state_ == State::Open;
}

void RecordingMonitor::Completion::set() {
  {
    std::lock_guard l(m);
    // Set under the mutex so that a waiter cannot test `done`, miss this change and then sleep
    // through the notification.
    done = true;
  }
  cv.notify_all();
}

void RecordingMonitor::Completion::wait() {
  std::unique_lock l(m);
  cv.wait(l, [&] { return done; });
}

// Exceptions are caught because one leaving a destructor would terminate the process. After an
// earlier close the thread has already been taken out, so this close only replaces the state and
// returns.
RecordingMonitor::~RecordingMonitor() {
  try {
    close(MonitorState{MonitorState::Kind::Closed, {}});
  } catch (...) {
    KIVO_ERROR(log_target::kRecording, "closing a recording monitor failed");
  }
}

void RecordingMonitor::close(MonitorState state) {
  // The state must go out before the join: the worker may be blocked waiting for news, and without
  // this it would not wake and the join would not return.
  state_.send_replace(std::move(state));
  std::thread worker;
  {
    std::lock_guard l(worker_m_);
    // Moving the thread out under the lock gives it to exactly one caller. A second close finds
    // nothing joinable and returns at once, even if the first is still joining.
    worker = std::move(worker_);
  }
  if (!worker.joinable()) return;
  if (worker.get_id() == std::this_thread::get_id()) {
    // The monitor's last reference went on its own thread: it ends by itself.
    worker.detach();
    return;
  }
  worker.join();
  completion_->wait();
}

bool RecordingMonitor::on_own_thread() const {
  // Compares the stored id, not worker_'s, because close empties worker_ while the thread may
  // still be running, for instance inside a callback.
  std::lock_guard l(worker_m_);
  return thread_id_ == std::this_thread::get_id();
}

kivo::Result<std::shared_ptr<RecordingMonitor>, std::int32_t> start_monitor(const void* recording_id,
                                                                            MonitorSource source,
                                                                            KivoRecordingCallback cb, void* user_data,
                                                                            std::shared_ptr<StartGate> gate) {
  auto [state_tx, state_rx] = kivo::rt::watch::channel<MonitorState>(MonitorState{});
  auto monitor = std::make_shared<RecordingMonitor>(std::move(state_tx));
  auto loop = std::make_shared<MonitorLoop>(MonitorLoop{std::move(source), std::move(state_rx), true});
  try {
    // Held until the thread and its id are both stored, so a concurrent close or on_own_thread
    // sees either both or neither.
    std::lock_guard l(monitor->worker_m_);
    // The closure takes the completion and not the monitor. A strong reference held by the thread
    // would keep the monitor alive, and its destructor, which tells the thread to stop, could not
    // run.
    monitor->worker_ = monitor_thread_starts().get().start(
        [rt = kivo_sdk::runtimes::sdk_runtime(), gate = std::move(gate), loop = std::move(loop),
         dispatch = Dispatch{recording_id, cb, user_data}, completion = monitor->completion_]() mutable {
          monitor_worker(std::move(rt), std::move(gate), std::move(loop), dispatch, std::move(completion));
        });
    monitor->thread_id_ = monitor->worker_.get_id();
  } catch (const std::system_error& e) {
    // The monitor is destroyed on this return; as worker_ was never assigned, its close finds
    // nothing to join.
    return kivo::err(fail(kErrInternal, fmt::format("failed to spawn recording monitor: {}", e.what())));
  }
  return monitor;
}

// start_monitor asks this slot for its starter at each start, so whatever the slot holds at that
// moment creates the thread.
ThreadStartsSlot& monitor_thread_starts() noexcept {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static auto* slot = new ThreadStartsSlot();
  return *slot;
}

}  // namespace kivo_sdk_c
