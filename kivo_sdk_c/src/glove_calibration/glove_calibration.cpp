// Glove calibration family: the hand-model calibration session (start, wait,
// poll, cancel, free) and the blocking tactile calibration. The engine is in
// session.cpp and the files beside it.
#include <fmt/format.h>

#include <cstring>
#include <variant>

#include "device/handle.hpp"
#include "frame/block_on.hpp"
#include "frame/call_frame.hpp"
#include "frame/callback_markers.hpp"
#include "frame/handle.hpp"
#include "glove_calibration/glove_result.hpp"
#include "glove_calibration/session.hpp"
#include "glove_calibration/tactile.hpp"
#include "glove_calibration/time_limit.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"
#include "kivo_sdk_c.h"

namespace kivo_sdk_c {

namespace {

using calibration::CalibrationSession;

constexpr double kDefaultTimeoutS = 900.0;

// The outcome the host takes: the result written to `out`, or the failure's
// status with its message as last error.
std::int32_t hand_over(const calibration::SessionOutcome& outcome, KivoGloveCalibrationResult* out) {
  if (const auto* failure = std::get_if<calibration::SessionFailure>(&outcome)) {
    return fail(failure->status, failure->message);
  }
  // By now the outcome has left the session, so a conversion that fails here can't be retried: the
  // next take answers that the result is already consumed.
  return calibration::glove_result_to_c(std::get<calibration::CalibrationSummary>(outcome), *out);
}

// What a take gives the host: whether it took the outcome, and the status.
struct Take {
  bool taken = false;
  std::int32_t status = kOk;
};

// take() of the handle's session, the worker reaped after a take; not taken
// with KIVO_OK while the calibration runs (polling).
Take take_outcome(KivoGloveCalibrationSession* session, CalibrationSession::TakeMode mode,
                  KivoGloveCalibrationResult* out) {
  auto& handle = handle_object(session);
  auto taken = handle.session().take(mode);
  if (std::holds_alternative<CalibrationSession::NotFinished>(taken)) return {};
  if (std::holds_alternative<CalibrationSession::AlreadyConsumed>(taken)) {
    // Not taken, yet an error: a host that polls on after a successful take sees finished as false
    // and has to look at the status to stop.
    return {false, fail(kErrInvalidArg, "calibration result already consumed")};
  }
  // The worker stores its outcome a little before it flags itself done, so this joins the thread
  // only if the flag is already up; otherwise the handle's destructor settles it.
  handle.reap();
  return {true, hand_over(std::get<calibration::SessionOutcome>(taken), out)};
}

// Compares the session's id with the mark that deliver_progress sets around the host's callback.
// Waiting from inside that callback would block the very worker that has to store the outcome, so
// the call is refused with kErrInvalidArg; nullopt means go on.
std::optional<std::int32_t> refuse_in_own_callback(KivoGloveCalibrationSession* session, const char* fn) {
  if (!in_calibration_callback(handle_object(session).session().id())) return std::nullopt;
  return fail(kErrInvalidArg, fmt::format("{} must not be called from its callback", fn));
}

}  // namespace

}  // namespace kivo_sdk_c

using namespace kivo_sdk_c;

extern "C" {

int32_t kivo_glove_calibration_options_default(KivoGloveCalibrationOptions* out_options) noexcept {
  return call_frame("kivo_glove_calibration_options_default", [&]() -> int32_t {
    if (auto refused =
            refuse_null("kivo_glove_calibration_options_default", {{out_options == nullptr, "NULL out_options"}})) {
      return *refused;
    }
    *out_options = KivoGloveCalibrationOptions{};
    out_options->skip_constraints = false;
    out_options->timeout_s = kDefaultTimeoutS;
    return kOk;
  });
}

// Checks the arguments, lets start_session create a worker parked at its gate, publishes the
// handle through out_session and only then releases the worker. NULL options mean the defaults,
// and a NULL callback means no progress reports. The host owns the session it receives and has to
// free it.
int32_t kivo_glove_calibration_start(KivoDevice* dev, const KivoGloveCalibrationOptions* options,
                                     KivoGloveCalibrationProgressCallback callback, void* user_data,
                                     KivoGloveCalibrationSession** out_session) noexcept {
  return call_frame("kivo_glove_calibration_start", [&]() -> int32_t {
    constexpr const char* fn = "kivo_glove_calibration_start";
    // Comes before the device check because the slot is cleared next: a refusal further down then
    // leaves the host with a NULL session, not a stale pointer.
    if (auto refused = refuse_null(fn, {{out_session == nullptr, "NULL out_session"}})) return *refused;
    *out_session = nullptr;
    if (auto refused = refuse_null(fn, {{dev == nullptr, "NULL device"}})) return *refused;
    const bool skip = options != nullptr && options->skip_constraints;
    const double timeout_s = options != nullptr ? options->timeout_s : kDefaultTimeoutS;
    if (!calibration::finite_positive(timeout_s)) {
      return fail(kErrInvalidArg, fmt::format("{}: timeout_s must be finite and positive", fn));
    }
    const auto limit = calibration::time_limit(timeout_s);
    if (!limit) return fail(kErrInvalidArg, fmt::format("{}: timeout_s is too large to represent as a duration", fn));
    (void)kivo_sdk::manager::sdk_manager_global();
    // On success the worker exists but is still waiting. If boxing the handle throws, the
    // destructor of `started` closes the gate and the worker ends without calibrating.
    auto started = calibration::start_session(device_of(dev), {skip, *limit}, callback, user_data);
    if (!started) return fail(started.error().status, started.error().message);
    *out_session = box_handle<KivoGloveCalibrationSession>(started->handle);
    // Has to follow the store into *out_session: progress callbacks can fire as soon as the worker
    // runs, and the host's callback may need that handle, for instance to cancel.
    started->release_worker();
    return kOk;
  });
}

int32_t kivo_glove_calibration_wait(KivoGloveCalibrationSession* session,
                                    KivoGloveCalibrationResult* out_result) noexcept {
  return call_frame("kivo_glove_calibration_wait", [&]() -> int32_t {
    constexpr const char* fn = "kivo_glove_calibration_wait";
    if (auto refused =
            refuse_null(fn, {{out_result == nullptr, "NULL out_result"}, {session == nullptr, "NULL session"}})) {
      return *refused;
    }
    if (auto refused = refuse_in_own_callback(session, fn)) return *refused;
    return take_outcome(session, CalibrationSession::TakeMode::Wait, out_result).status;
  });
}

// While the calibration runs, this returns kOk with *out_finished false and leaves out_result
// alone. Once the outcome is taken *out_finished is true, even when the status reports a failed
// calibration. A refused call returns before *out_finished is written.
int32_t kivo_glove_calibration_try_finish(KivoGloveCalibrationSession* session, bool* out_finished,
                                          KivoGloveCalibrationResult* out_result) noexcept {
  return call_frame("kivo_glove_calibration_try_finish", [&]() -> int32_t {
    constexpr const char* fn = "kivo_glove_calibration_try_finish";
    if (auto refused = refuse_null(fn, {{out_finished == nullptr || out_result == nullptr, "NULL out parameter"},
                                        {session == nullptr, "NULL session"}})) {
      return *refused;
    }
    if (auto refused = refuse_in_own_callback(session, fn)) return *refused;
    const Take took = take_outcome(session, CalibrationSession::TakeMode::Poll, out_result);
    *out_finished = took.taken;
    return took.status;
  });
}

// Only asks: it sets the session's cancel flag, fires the token if one is installed, and returns
// without waiting; the outcome still comes through wait or try_finish. It isn't refused inside the
// progress callback, since it takes the token lock and not the callback lock.
int32_t kivo_glove_calibration_cancel(KivoGloveCalibrationSession* session) noexcept {
  return call_frame("kivo_glove_calibration_cancel", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_glove_calibration_cancel", {{session == nullptr, "NULL session"}})) {
      return *refused;
    }
    handle_object(session).session().cancel();
    return kOk;
  });
}

// When the handle goes, its destructor cancels a calibration still running and waits for a
// callback in progress. From the session's own callback the call is refused and frees nothing, so
// the host has to free again from elsewhere.
void kivo_glove_calibration_session_free(KivoGloveCalibrationSession* session) noexcept {
  call_frame("kivo_glove_calibration_session_free", [&] {
    if (session == nullptr) return;
    if (refuse_in_own_callback(session, "kivo_glove_calibration_session_free")) return;
    release_handle(session);
  });
}

void kivo_glove_calibration_result_free(KivoGloveCalibrationResult* result) noexcept {
  call_frame("kivo_glove_calibration_result_free", [&] {
    if (result != nullptr) calibration::free_glove_result(*result);
  });
}

// Start, wait and free in a row: the caller blocks here while progress callbacks arrive on the
// worker. out_result is checked up front, since wait would notice a NULL only after the
// calibration had started.
int32_t kivo_glove_calibrate(KivoDevice* dev, const KivoGloveCalibrationOptions* options,
                             KivoGloveCalibrationProgressCallback callback, void* user_data,
                             KivoGloveCalibrationResult* out_result) noexcept {
  return call_frame("kivo_glove_calibrate", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_glove_calibrate", {{out_result == nullptr, "NULL out_result"}})) {
      return *refused;
    }
    if (auto refused = refuse_on_runtime_thread("kivo_glove_calibrate")) return *refused;
    KivoGloveCalibrationSession* session = nullptr;
    if (const int32_t st = kivo_glove_calibration_start(dev, options, callback, user_data, &session); st != kOk) {
      return st;
    }
    const int32_t st = kivo_glove_calibration_wait(session, out_result);
    // Needed whatever wait returned, since a failed calibration leaves a session behind too.
    kivo_glove_calibration_session_free(session);
    return st;
  });
}

// Runs the operation to its end with no session to poll or cancel. Failures are told apart in
// layers: the blocking run itself, the SDK operation, absent result data, and a summary that
// doesn't parse.
int32_t kivo_glove_calibrate_tactile_blocking(KivoDevice* dev, const KivoTactileCalibrationOptions* options,
                                              const KivoTactileCalibrationCallbacks* callbacks,
                                              KivoTactileCalibrationSummary* out) noexcept {
  return call_frame("kivo_glove_calibrate_tactile_blocking", [&]() -> int32_t {
    constexpr const char* fn = "kivo_glove_calibrate_tactile_blocking";
    if (auto refused = refuse_null(fn, {{out == nullptr, "NULL out"}})) return *refused;
    // Done before the remaining checks, so that a refusal below leaves the host with NULL pointers
    // and zero counts instead of whatever the record held.
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    // Options have no fallback here, unlike in kivo_glove_calibration_start, so NULL is refused.
    if (auto refused = refuse_null(fn, {{dev == nullptr, "NULL device"}, {options == nullptr, "NULL options"}})) {
      return *refused;
    }
    auto invalid = [&](std::string_view what) { return fail(kErrInvalidArg, fmt::format("{}: {}", fn, what)); };
    if (!calibration::finite_positive(options->seconds_per_pose)) {
      return invalid("seconds_per_pose must be positive and finite");
    }
    if (options->epochs < 1) return invalid("epochs must be >= 1");
    if (!calibration::finite_positive(options->timeout_s)) return invalid("timeout_s must be positive and finite");
    // The sensitivity counts only when its flag is set; without it the member may hold anything
    // and isn't checked here.
    if (options->has_sensitivity && !calibration::finite_positive(options->sensitivity)) {
      return invalid("sensitivity must be positive and finite");
    }
    const auto limit = calibration::time_limit(options->timeout_s);
    if (!limit) return invalid("timeout_s is too large to represent as a duration");

    auto request = calibration::tactile_request(device_of(dev), *options, callbacks);
    (void)kivo_sdk::manager::sdk_manager_global();
    auto ran = block_on_sdk(kivo_sdk::runtimes::sdk_runtime(),
                            calibration::tactile_calibration_task(std::move(request), *limit));
    if (!ran) return report_block_error(fn, ran.error());
    auto& result = ran.value();
    if (!result) return report_sdk_error(result.error());
    const auto data = result->data();
    if (!data) return fail(status_code(SdkStatus::ErrProtocol), fmt::format("{}: no result data", fn));
    auto summary = calibration::parse_tactile_summary(*data);
    if (!summary) return fail(status_code(SdkStatus::ErrProtocol), fmt::format("{}: {}", fn, summary.error()));
    calibration::tactile_summary_to_c(*summary, *out);
    return kOk;
  });
}

void kivo_tactile_calibration_summary_free(KivoTactileCalibrationSummary* summary) noexcept {
  call_frame("kivo_tactile_calibration_summary_free", [&] {
    if (summary != nullptr) calibration::free_tactile_summary(*summary);
  });
}

}  // extern "C"
