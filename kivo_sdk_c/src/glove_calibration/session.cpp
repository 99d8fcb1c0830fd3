/*
 * Runs a glove calibration on a worker thread and keeps its outcome until the host takes it.
 * start_session creates the worker parked at a StartGate; release_worker lets it through once the
 * caller has published the handle. The worker drives the operation under a time limit, passes
 * progress to the host's callback and stores one outcome, which take() gives out once. Cancel
 * token, outcome and callback each have a lock of their own. Dropping the handle cancels and
 * silences the session, and never waits for the calibration to end.
 */
#include "glove_calibration/session.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <utility>

#include "frame/block_on.hpp"
#include "frame/call_frame.hpp"
#include "frame/callback_markers.hpp"
#include "glove_calibration/glove_progress.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/execute/calibrate_progress.hpp"
#include "kivo_sdk/execute/feedback_vocabulary.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"
#include "log_targets.hpp"

namespace kivo_sdk_c::calibration {

namespace {

using kivo_sdk::device::ExecuteContext;
using kivo_sdk::execute::feedback::ExecuteFeedback;

SessionFailure panicked(std::string_view what) {
  return SessionFailure{kErrInternal, fmt::format("calibration worker panicked: {}", what)};
}

// Flattens each way the operation can end into an outcome. A summary that doesn't parse is treated
// as an internal SDK error, so it gets its status and wording the same way as other SDK errors.
SessionOutcome outcome_of(kivo::Result<kivo_sdk::execute::ExecuteOutcome, kivo_sdk::SdkError> result) {
  if (!result) {
    const kivo_sdk::SdkError& e = result.error();
    return SessionFailure{status_code(kivo_sdk::status_from_sdk_error(e)), e.to_string()};
  }
  const auto data = result->data();
  if (!data) return SessionFailure{kErrInternal, "calibrate returned no data"};
  auto parsed = parse_calibration_summary(*data);
  if (!parsed) {
    const kivo_sdk::SdkError e = kivo_sdk::SdkError::Internal{std::move(parsed).error()};
    return SessionFailure{status_code(kivo_sdk::status_from_sdk_error(e)), e.to_string()};
  }
  return std::move(parsed).value();
}

// The operation under its time limit, on the worker's thread. The operation
// runs as a task of its own, so that the limit can abandon it wherever it
// waits; its progress reports come back through a queue and reach the host's
// callback here, on the worker, in the order they were made.
kivo::rt::Task<SessionOutcome> calibration_task(kivo_sdk::device::KivoDevice::Ptr device,
                                                std::shared_ptr<CalibrationSession> session, SessionOptions options) {
  auto request = ExecuteContext::create(device, kivo_sdk::execute::feedback::operations::kCalibrate);
  // Installed before the operation is spawned, so a cancel made earlier already reaches the
  // request's token.
  session->install_token(request.cancel_token());
  if (options.skip_constraints) request = std::move(request).with_param("skip_constraints", true);
  auto reports = kivo::rt::mpsc::unbounded_channel<ExecuteFeedback>();
  if (session->has_callback()) {
    request = std::move(request).with_progress(
        [tx = reports.first](const ExecuteFeedback& report) { (void)tx.send(report); });
  }
  // The queue closes once the request's sink is gone.
  { auto drop = std::move(reports.first); }
  auto op = kivo::rt::spawn(device->execute_with_params(std::move(request)));
  // Created once outside the loop, so the limit counts from the start and isn't renewed by each
  // report.
  auto limit = kivo::rt::sleep(options.limit);
  bool reports_open = true;
  std::optional<kivo::rt::JoinHandle<kivo::Result<kivo_sdk::execute::ExecuteOutcome, kivo_sdk::SdkError>>::Output>
      joined;
  while (!joined) {
    if (reports_open) {
      // The order is the priority: the limit comes first so that a steady stream of reports can't
      // put it off, and reports come before the operation's end so that they are delivered first.
      auto got = co_await kivo::rt::select_biased(limit, reports.second.recv(), op);
      if (got.index() == 0) {
        op.abort();
        co_return SessionFailure{status_code(SdkStatus::ErrTimeout), "calibrate timed out"};
      }
      if (got.index() == 1) {
        auto report = std::get<1>(std::move(got));
        if (report) {
          session->deliver_progress(*report);
        } else {
          // A closed queue is ready at every receive; selecting on it again would win over the
          // operation each time and spin until the limit.
          reports_open = false;
        }
        continue;
      }
      joined.emplace(std::get<2>(std::move(got)));
    } else {
      auto got = co_await kivo::rt::select_biased(limit, op);
      if (got.index() == 0) {
        op.abort();
        co_return SessionFailure{status_code(SdkStatus::ErrTimeout), "calibrate timed out"};
      }
      joined.emplace(std::get<1>(std::move(got)));
    }
  }
  // Reports made just before the end.
  for (auto report = reports.second.try_recv(); report.ok(); report = reports.second.try_recv()) {
    session->deliver_progress(*report);
  }
  if (!*joined) {
    co_return panicked(joined->error().message.empty() ? "unknown panic" : joined->error().message);
  }
  co_return outcome_of(std::move(*joined).value());
}

}  // namespace

// A rendezvous without content: open() returns once the worker has passed;
// close() (or dropping the last opener) lets it go without running.
class StartGate {
 public:
  // The worker's side: true when opened, false when closed.
  bool pass() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return state_ != State::Pending; });
    if (state_ != State::Open) return false;
    state_ = State::Passed;
    cv_.notify_all();
    return true;
  }
  // Blocks until the worker is in pass(), so it may only be called once a worker thread exists.
  // Both sides wait on the same condition variable, hence notify_all.
  void open() {
    std::unique_lock lk(m_);
    if (state_ != State::Pending) return;
    state_ = State::Open;
    cv_.notify_all();
    cv_.wait(lk, [&] { return state_ == State::Passed; });
  }
  void close() {
    std::lock_guard lk(m_);
    // Only a pending gate can be closed; once opened, the worker is let through regardless.
    if (state_ == State::Pending) state_ = State::Closed;
    cv_.notify_all();
  }

 private:
  enum class State { Pending, Open, Passed, Closed };
  std::mutex m_;
  std::condition_variable cv_;
  State state_ = State::Pending;
};

void CalibrationSession::install_token(kivo::rt::CancellationToken token) {
  std::lock_guard lk(token_m_);
  // Covers a cancel that came before there was a token. With both methods under token_m_, a cancel
  // either finds the token or leaves the flag for this check.
  if (cancel_requested_.load(std::memory_order_acquire)) token.cancel();
  token_ = std::move(token);
}

void CalibrationSession::cancel() {
  std::lock_guard lk(token_m_);
  cancel_requested_.exchange(true, std::memory_order_acq_rel);
  if (token_) token_->cancel();
}

void CalibrationSession::store(SessionOutcome outcome) {
  {
    std::lock_guard lk(result_m_);
    // The first outcome wins, and nothing is stored again after a take.
    if (!slot_ && !consumed_) slot_ = std::move(outcome);
  }
  result_cv_.notify_all();
}

CalibrationSession::Taken CalibrationSession::take(TakeMode mode) {
  std::unique_lock lk(result_m_);
  // consumed_ is part of the condition so that a second waiter wakes up with AlreadyConsumed when
  // another thread took the outcome, instead of waiting forever.
  if (mode == TakeMode::Wait) result_cv_.wait(lk, [&] { return slot_.has_value() || consumed_; });
  if (consumed_) return AlreadyConsumed{};
  if (!slot_) return NotFinished{};
  SessionOutcome out = std::move(*slot_);
  slot_.reset();
  consumed_ = true;
  return out;
}

void CalibrationSession::deliver_progress(const ExecuteFeedback& report) {
  if (callback_ == nullptr || !callbacks_enabled_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(callback_m_);
  // Checked again under the lock, since callbacks may have been disabled while this thread waited
  // for it.
  if (!callbacks_enabled_.load(std::memory_order_acquire)) return;
  CalibrationCallbackScope scope(id());
  auto record = GloveProgressRecord::from(kivo_sdk::execute::feedback::CalibrateProgress::from_feedback(report));
  // A report that can't be converted is dropped with a warning; the calibration itself goes on.
  if (!record) {
    KIVO_WARN(log_target::kGloveCalibration, "Failed to convert calibration feedback for C callback: {}",
              record.error());
    return;
  }
  try {
    // The record is a local of this call, so the host has to copy whatever it wants to keep past
    // its callback.
    callback_(&record->record(), user_data_);
  } catch (...) {
    KIVO_ERROR(log_target::kGloveCalibration, "a calibration progress callback threw; ignored");
  }
}

void CalibrationSession::disable_callbacks() {
  callbacks_enabled_.exchange(false, std::memory_order_acq_rel);
  if (in_calibration_callback(id())) return;  // waiting for ourselves would never end
  // Taken only to wait for a callback in progress. The flag is already down, so none starts after
  // this returns.
  std::lock_guard lk(callback_m_);
}

void CalibrationSessionHandle::set_worker(std::thread worker) {
  std::lock_guard lk(worker_m_);
  worker_ = std::move(worker);
}

void CalibrationSessionHandle::reap() noexcept {
  std::lock_guard lk(worker_m_);
  // Joins only a worker that has flagged its end, so the caller waits at most for the thread to
  // exit, not for the calibration.
  if (worker_.joinable() && worker_done_->load(std::memory_order_acquire)) worker_.join();
}

// Callbacks are disabled after the cancel and before the worker is let go, so the host's user_data
// is no longer used by a detached worker. The detach is needed because destroying a joinable
// std::thread terminates the process.
CalibrationSessionHandle::~CalibrationSessionHandle() {
  session_->cancel();
  session_->disable_callbacks();
  reap();
  std::lock_guard lk(worker_m_);
  // Still running: it holds its own reference and ends after the cancel.
  if (worker_.joinable()) worker_.detach();
}

StartedSession::StartedSession(std::shared_ptr<CalibrationSessionHandle> h, std::shared_ptr<StartGate> g)
    : handle(std::move(h)), gate(std::move(g)) {}

// The moved-from object loses its gate, so its destructor doesn't close the one now owned here.
StartedSession::StartedSession(StartedSession&& o) noexcept : handle(std::move(o.handle)), gate(std::move(o.gate)) {}

StartedSession::~StartedSession() {
  if (gate) gate->close();
}

void StartedSession::release_worker() {
  if (!gate) return;
  gate->open();
  gate.reset();
}

namespace {

struct WorkerArgs {
  std::optional<kivo::rt::Handle> runtime;
  std::shared_ptr<StartGate> gate;
  kivo_sdk::device::KivoDevice::Ptr device;
  std::shared_ptr<CalibrationSession> session;
  SessionOptions options;
  std::shared_ptr<std::atomic<bool>> done;
};

// Being noexcept, an escaping exception would end the process, so failures are caught and stored
// as outcomes. A closed gate skips the run and stores nothing.
void glove_calibration_worker(WorkerArgs a) noexcept {
  kivo::rt::set_current_thread_name(kWorkerThreadName);
  const auto done = std::move(a.done);
  if (a.gate->pass()) {
    a.gate.reset();
    SessionOutcome outcome = SessionFailure{};
    try {
      auto ran = block_on_sdk(*a.runtime, calibration_task(std::move(a.device), a.session, a.options));
      if (ran) {
        outcome = std::move(ran).value();
      } else {
        const BlockError& e = ran.error();
        outcome = panicked(e.message.empty() ? std::string_view("unknown panic") : std::string_view(e.message));
      }
    } catch (const std::exception& e) {
      outcome = panicked(e.what());
    } catch (...) {
      outcome = panicked("unknown panic");
    }
    a.session->store(std::move(outcome));
  }
  // The references go before the done flag is raised, so whoever sees the flag knows the worker no
  // longer holds session or device. The release store pairs with the acquire load in reap().
  a.session.reset();
  a.gate.reset();
  a.device.reset();
  a.runtime.reset();
  done->store(true, std::memory_order_release);
}

}  // namespace

kivo::Result<StartedSession, SessionFailure> start_session(kivo_sdk::device::KivoDevice::Ptr device,
                                                           SessionOptions options,
                                                           KivoGloveCalibrationProgressCallback callback,
                                                           void* user_data) {
  auto session = std::make_shared<CalibrationSession>(callback, user_data);
  auto handle = std::make_shared<CalibrationSessionHandle>(session);
  auto gate = std::make_shared<StartGate>();
  WorkerArgs args{kivo_sdk::runtimes::sdk_runtime(), gate, std::move(device), session, options, handle->worker_done()};
  std::thread worker;
  try {
    worker = worker_thread_starts().get().start(
        [args = std::move(args)]() mutable noexcept { glove_calibration_worker(std::move(args)); });
  } catch (const std::system_error& e) {
    // Nothing runs: the session goes with the handle, whose worker slot is
    // empty.
    return kivo::err(SessionFailure{kErrInternal,
                                    fmt::format("kivo_glove_calibration_start: failed to start worker: {}", e.what())});
  }
  // The worker is still held at the gate here, so the handle owns its thread before any
  // calibration starts.
  handle->set_worker(std::move(worker));
  return StartedSession(std::move(handle), std::move(gate));
}

ThreadStartsSlot& worker_thread_starts() noexcept {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static auto* slot = new ThreadStartsSlot();
  return *slot;
}

}  // namespace kivo_sdk_c::calibration
