// The glove calibration session: the device's "calibrate" operation driven
// to its end on a worker thread of its own ("kivo-glove-calibration"), with
// the outcome slot the host takes once, cancellation, the progress callback
// gate and the tear-down that runs when the host lets go of the session.
//
//   auto started = start_session(device, {.skip_constraints = false, .limit = 900s}, cb, user_data);
//   auto* h = box_handle<KivoGloveCalibrationSession>(started->handle);  // whatever the host holds
//   started->release_worker();  // returns once the worker runs
//   ... take(*h->object, Take::Wait) ...
//   release_handle(h);  // the last reference tears the session down
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "frame/handle.hpp"
#include "frame/thread_starts.hpp"
#include "glove_calibration/glove_summary.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/detail/wake.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/execute/feedback.hpp"
#include "kivo_sdk_c/glove_calibration.h"

namespace kivo_sdk_c::calibration {

inline constexpr std::string_view kWorkerThreadName = "kivo-glove-calibration";
// A failed calibration: its C status and message.
struct SessionFailure {
  std::int32_t status = 0;
  std::string message;
  bool operator==(const SessionFailure&) const = default;
};

using SessionOutcome = std::variant<CalibrationSummary, SessionFailure>;

// The state the host's handle, the worker and the progress sink share.
class CalibrationSession {
 public:
  CalibrationSession(KivoGloveCalibrationProgressCallback callback, void* user_data)
      : callback_(callback), user_data_(user_data) {}

  // This session on the calibration callback stack.
  const void* id() const noexcept { return this; }
  bool has_callback() const noexcept { return callback_ != nullptr; }

  // The running operation's token; cancelled at once when cancellation was
  // requested before.
  void install_token(kivo::rt::CancellationToken token);
  // Requests cancellation; harmless when repeated or after the end.
  void cancel();
  // Stores the outcome unless one is there, and wakes every waiter.
  void store(SessionOutcome outcome);
  // Hands one progress report to the host's callback: none once callbacks
  // are disabled, one at a time, with the session on the calling thread's
  // calibration callback stack.
  void deliver_progress(const kivo_sdk::execute::feedback::ExecuteFeedback& report);
  // No callback starts after this returns; one that runs on another thread
  // has returned (unless this is called from inside it).
  void disable_callbacks();

  enum class TakeMode { Wait, Poll };
  struct NotFinished {};
  struct AlreadyConsumed {};
  using Taken = std::variant<NotFinished, AlreadyConsumed, SessionOutcome>;
  // The outcome, moved out once; Poll gives NotFinished while running.
  Taken take(TakeMode mode);

 private:
  std::mutex result_m_;
  std::condition_variable result_cv_;
  std::optional<SessionOutcome> slot_;
  bool consumed_ = false;

  std::mutex token_m_;
  std::optional<kivo::rt::CancellationToken> token_;
  std::atomic<bool> cancel_requested_{false};

  std::mutex callback_m_;
  std::atomic<bool> callbacks_enabled_{true};
  const KivoGloveCalibrationProgressCallback callback_;
  void* const user_data_;
};

// What the handle leads to: the session and its worker thread. The last
// reference's destructor is the tear-down: it cancels, disables callbacks,
// waits for a callback running on another thread, and joins a finished
// worker or leaves a running one to end by itself.
class CalibrationSessionHandle {
 public:
  explicit CalibrationSessionHandle(std::shared_ptr<CalibrationSession> session) : session_(std::move(session)) {}
  ~CalibrationSessionHandle();
  CalibrationSessionHandle(const CalibrationSessionHandle&) = delete;
  CalibrationSessionHandle& operator=(const CalibrationSessionHandle&) = delete;

  CalibrationSession& session() const noexcept { return *session_; }
  // Joins the worker if it has finished; never blocks on a running one.
  void reap() noexcept;
  // Takes the worker thread, which sets worker_done() as its last act.
  void set_worker(std::thread worker);
  const std::shared_ptr<std::atomic<bool>>& worker_done() const noexcept { return worker_done_; }

 private:
  std::shared_ptr<CalibrationSession> session_;
  std::mutex worker_m_;
  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> worker_done_ = std::make_shared<std::atomic<bool>>(false);
};

struct SessionOptions {
  bool skip_constraints = false;
  kivo::rt::Duration limit{};
};

// The gate the worker waits at before it runs anything.
class StartGate;

// A started session whose worker waits at its gate: release_worker lets it
// run (and returns once it has passed the gate); dropped unreleased, the
// worker ends without running the operation.
struct StartedSession {
  std::shared_ptr<CalibrationSessionHandle> handle;
  std::shared_ptr<StartGate> gate;

  StartedSession(std::shared_ptr<CalibrationSessionHandle> h, std::shared_ptr<StartGate> g);
  StartedSession(StartedSession&&) noexcept;
  StartedSession& operator=(StartedSession&&) = delete;
  ~StartedSession();
  void release_worker();
};

// Creates the session and its worker on the hub runtime; fails with -99
// "kivo_glove_calibration_start: failed to start worker: {}" when the thread
// cannot be created.
kivo::Result<StartedSession, SessionFailure> start_session(kivo_sdk::device::KivoDevice::Ptr device,
                                                           SessionOptions options,
                                                           KivoGloveCalibrationProgressCallback callback,
                                                           void* user_data);

// The starts the sessions' worker threads go through (a test puts in starts
// that refuse).
ThreadStartsSlot& worker_thread_starts() noexcept;

}  // namespace kivo_sdk_c::calibration

struct KivoGloveCalibrationSession : kivo_sdk_c::HandleCell<kivo_sdk_c::calibration::CalibrationSessionHandle> {};
