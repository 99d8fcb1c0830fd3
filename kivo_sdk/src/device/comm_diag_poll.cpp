/*
 * Polls a device's communication diagnostics about once a second and publishes a snapshot that
 * joins them with link counters and stream totals. The start function checks that the device
 * offers the resource, then puts a background task into the slot of the state shared per serial
 * number. The task sends its blocking request to another thread and waits for it or for
 * cancellation. A skipped or failed request still leads to a snapshot, with the last good
 * diagnostics in it.
 */
#include "kivo_sdk/device/comm_diag_poll.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_sdk/device/client_requests.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"

namespace kivo_sdk::device {

namespace rt = kivo::rt;
using devices::kivo_hand_2::state::CommDiagSnapshot;
using devices::kivo_hand_2::state::CommDiagState;
using kivo_core::schemas::HandCommunicationDiagnostics;

namespace {

// Whether the lock is free now; the permit goes back at once.
bool lock_free(const kivo_client::DeviceLock& lock) { return lock.try_lock().has_value(); }

using GetResult = kivo::Result<HandCommunicationDiagnostics, kivo_client::ClientError>;

}  // namespace

// The arguments are taken by value because the coroutine outlives the call that starts it; its
// frame then keeps the device and the state alive.
rt::Task<void> comm_diag_poll_task(std::string label, std::string sn, rt::CancellationToken cancel,
                                   kivo_client::DeviceLock upgrade_lock, kivo_client::DeviceLock calibration_lock,
                                   std::shared_ptr<kivo_client::ClientDevice> device,
                                   std::shared_ptr<CommDiagState> state) {
  KIVO_DEBUG(log_target::kDeviceTarget, "[{}] comm-diag poll task started", label);
  // Ticks missed during a slow request are dropped, so a request of three seconds is not followed
  // by a burst of late polls.
  rt::Interval ticks(std::chrono::seconds(1), rt::MissedTick::Skip);
  // Counts failed requests since the task started. A success does not reset it, and a skipped
  // request does not raise it.
  std::uint16_t failures = 0;
  // Kept across passes together with the time of the last success, so a reader of a snapshot can
  // tell how old the repeated diagnostics are.
  std::optional<HandCommunicationDiagnostics> diagnostics;
  std::optional<std::chrono::steady_clock::time_point> last_good;
  // Taken before the first tick, so that the first loss window begins at the start of the task.
  stream_stats::DeviceStreamTotals previous = stream_stats::device_stream_totals(sn);

  for (;;) {
    auto wait = rt::select(cancel.cancelled(), ticks.tick());
    auto woke = co_await wait;
    if (woke.index() == 0) {
      KIVO_DEBUG(log_target::kDeviceTarget, "[{}] comm-diag poll cancelled (restart or disconnect)", label);
      co_return;
    }

    const char* skip = nullptr;
    // The locks are tested but not held during the request, so a poll under way does not keep an
    // upgrade or a calibration waiting for its permit.
    if (!lock_free(upgrade_lock)) {
      skip = "upgrade";
    } else if (!lock_free(calibration_lock)) {
      skip = "tactile calibration";
    }
    if (skip) {
      KIVO_DEBUG(log_target::kDeviceTarget, "[{}] comm-diag GET skipped ({} in progress)", label, skip);
    } else {
      // The request blocks until the device answers: keep it off the workers.
      auto job =
          rt::spawn_blocking([device] { return get_typed<HandCommunicationDiagnostics>(*device, kCommDiagPath); });
      // Cancellation comes first in the biased select and wins when both are ready. The job owns
      // its own reference to the device, so the task may leave before the request returns.
      auto wait_job = rt::select_biased(cancel.cancelled(), job);
      auto got = co_await wait_job;
      if (got.index() == 0) {
        KIVO_DEBUG(log_target::kDeviceTarget, "[{}] comm-diag poll cancelled during GET (restart or disconnect)",
                   label);
        co_return;
      }
      auto joined = std::get<1>(std::move(got));
      // A request can fail in two layers: the job itself was cancelled or panicked, or it ran and
      // the client returned an error. Both count as one failure.
      if (!joined.ok()) {
        failures = devices::kivo_hand_2::state::saturating_increment(failures);
        const auto& e = joined.error();
        KIVO_DEBUG(log_target::kDeviceTarget, "[{}] comm-diag GET join error: {}", label,
                   e.is_cancelled() ? std::string("task was cancelled") : "task panicked: " + e.message);
      } else {
        GetResult result = std::move(joined).value();
        if (!result.ok()) {
          failures = devices::kivo_hand_2::state::saturating_increment(failures);
          KIVO_DEBUG(log_target::kDeviceTarget, "[{}] comm-diag GET failed: {}", label, result.error().to_string());
        } else {
          diagnostics = std::move(result).value();
          last_good = std::chrono::steady_clock::now();
        }
      }
    }

    const stream_stats::DeviceStreamTotals now = stream_stats::device_stream_totals(sn);
    CommDiagSnapshot snapshot;
    // The window reaches from the previous snapshot to this one, so it is longer than a second
    // after a slow request. The previous totals may be replaced only after this call.
    snapshot.window_loss = devices::kivo_hand_2::state::comm_diag_window_loss(previous, now);
    previous = now;
    snapshot.link_counters = device->link_stats();
    snapshot.last_good_get = last_good;
    snapshot.stream_totals = now;
    snapshot.diagnostics = diagnostics;
    snapshot.get_failures = failures;
    state->write_snapshot(std::move(snapshot));
  }
}

void start_comm_diag_poll(const std::shared_ptr<kivo_client::ClientDevice>& client) {
  const auto entry = client->lookup_resource(kCommDiagPath);
  if (!entry || !entry->can_get()) {
    KIVO_DEBUG(log_target::kDeviceTarget, "[{}] Device does not expose {}, skipping comm-diag poll", client->name(),
               kCommDiagPath);
    return;
  }
  auto state = devices::kivo_hand_2::state::comm_diag_state_for(client->serial_number());
  std::optional<tasks::BackgroundTask> replaced;
  {
    // Held from the check until the new task is stored, so two simultaneous starts cannot both
    // launch a poll for this serial number.
    auto lock = state->lock_task_slot();
    auto& slot = state->task_slot();
    // A task that runs for a different client object of the same serial number does not count and
    // is replaced below.
    if (slot && slot->is_running_for(*client)) {
      KIVO_DEBUG(log_target::kDeviceTarget, "[{}] comm-diag poll task is still running, not restarting it",
                 client->name());
      return;
    }
    rt::CancellationToken cancel;
    // The device's lock handed to the SDK guards upgrades; its operation lock
    // guards tactile calibration.
    auto join =
        spawn_on_runtime(*client, comm_diag_poll_task(client->name(), client->serial_number(), cancel,
                                                      client->device_lock(), client->operation_lock(), client, state));
    // Moves the old task out of the slot, so that its shutdown runs after the slot lock is
    // released.
    replaced.swap(slot);
    slot.emplace(device_runtime(*client), client->name(), cancel, std::move(join), client);
  }
  if (replaced) tasks::BackgroundTask::shutdown(std::move(*replaced));
}

}  // namespace kivo_sdk::device
