/*
 * Keeps a device session alive by sending a heartbeat each period, and declares the link dead when
 * too many fail in a row or the device says the session is invalid. request_within bounds each
 * exchange; heartbeat_task counts the outcomes and, on giving up, tears the link down in a fixed
 * order. The owner steers the loop through shared atomics for stop, reset and threshold.
 */
#include "device/heartbeat.hpp"

#include <fmt/format.h>

#include "kivo_client/frames.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_client/time_sync/time_sync.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/time.hpp"

namespace kivo_client::device::detail {
namespace {

namespace proto = kivo_core::proto;
namespace rt = kivo::rt;
using kivo_core::StatusCode;

// Logs the end of the task however it ends (also when it is aborted).
struct StoppedLine {
  ~StoppedLine() { KIVO_DEBUG(log_target::kDevice, "Heartbeat task stopped"); }
};

bool session_invalid(StatusCode s) noexcept {
  return s == StatusCode::SessionExpired || s == StatusCode::SessionNotFound || s == StatusCode::InvalidSession;
}

}  // namespace

// Has three outcomes: empty when the limit passes, Disconnected when the spawned task ended
// without a result, otherwise the actor's own result. The request runs as its own task and is
// aborted on timeout, so it does not linger behind the next one.
rt::Task<std::optional<RequestOutcome>> request_within(message::MessageActorHandle actor, proto::WireFrame frame,
                                                       rt::Duration limit) {
  auto handle = rt::spawn(actor.request_frame(std::move(frame)));
  auto waiting = rt::timeout(limit, handle);
  auto outcome = co_await std::move(waiting);
  if (!outcome) {
    handle.abort();
    co_return std::nullopt;
  }
  auto joined = std::move(outcome).value();
  if (!joined) co_return RequestOutcome(kivo::err(ClientError::Disconnected{}));
  co_return std::move(joined).value();
}

rt::Task<void> heartbeat_task(HeartbeatContext ctx) {
  StoppedLine stopped_line;
  const auto period = std::chrono::milliseconds(ctx.interval_ms);
  std::uint32_t failures = 0;
  std::optional<DisconnectReason> give_up;

  while (!give_up) {
    // A requested stop leaves here and skips the teardown below, so the notifier does not fire for
    // a deliberate close.
    if (ctx.stop->load()) co_return;
    if (ctx.reset->exchange(false)) {
      KIVO_INFO(log_target::kDevice, "Heartbeat failures reset by set_session_timeout_count");
      failures = 0;
    }
    auto frame = build_body_frame(proto::msg::kHeartbeat, ctx.session_id, 0, 0,
                                  proto::HeartbeatReqBody{proto::kBodyVersion, time_sync::wall_clock_us()});
    if (!frame) {
      KIVO_ERROR(log_target::kDevice, "Failed to build heartbeat: {}", frame.error().debug_string());
      continue;
    }

    bool ok = false;
    // The limit equals the period. With 1000 ms and a threshold of 3, a silent device is given up
    // after about 3 s of unanswered heartbeats.
    auto exchanging = request_within(ctx.actor, std::move(frame).value(), period);
    auto outcome = co_await std::move(exchanging);
    if (!outcome) {
      ++failures;
      KIVO_WARN(log_target::kDevice, "Heartbeat timeout ({}/{})", failures, ctx.threshold->load());
    } else if (!*outcome) {
      ++failures;
      KIVO_WARN(log_target::kDevice, "Heartbeat failed ({}/{}): error={}", failures, ctx.threshold->load(),
                outcome->error().debug_string());
    } else {
      auto prefix = proto::parse_response_status((*outcome)->payload());
      if (!prefix) {
        KIVO_WARN(log_target::kDevice, "Failed to parse heartbeat response: {}", kivo_core::debug_name(prefix.error()));
        ++failures;
      } else if (prefix->status != 0) {
        const StatusCode status = kivo_core::status_from_u16(prefix->status);
        KIVO_WARN(log_target::kDevice, "Heartbeat rejected: status={} (0x{:04X})", kivo_core::to_string(status),
                  prefix->status);
        // Ends the loop at once, without counting up to the threshold.
        if (session_invalid(status)) {
          KIVO_ERROR(log_target::kDevice, "Session invalid ({}), disconnecting device immediately",
                     kivo_core::to_string(status));
          give_up = DisconnectReason::SessionInvalid;
          break;
        }
        ++failures;
      } else {
        KIVO_TRACE(log_target::kDevice, "Heartbeat OK");
        failures = 0;
        ok = true;
      }
    }

    // Checked again because the reset may have arrived while the exchange was awaited; old
    // failures would otherwise be measured against the new threshold.
    if (ctx.reset->exchange(false)) {
      KIVO_INFO(log_target::kDevice, "Heartbeat failures reset by set_session_timeout_count (before threshold check)");
      failures = 0;
    }
    if (failures >= ctx.threshold->load()) {
      KIVO_ERROR(log_target::kDevice, "Heartbeat timeout: {} consecutive failures, disconnecting device", failures);
      give_up = DisconnectReason::HeartbeatTimeout;
      break;
    }
    // Sleeps only after success, since a timeout has already used up a full period.
    if (ok) co_await rt::sleep(period);
  }

  // `closed` and the reason are set before anything visible ends, so whoever sees the link stop
  // can already find out why. The notifier runs inside this task after the session reset, and the
  // actor's shutdown waits for it to return.
  ctx.closed->store(true);
  ctx.actor.link_end()->record(*give_up);  // before the actor stops and the streams close
  ctx.session->write([](SessionState& s) { s.reset(); });
  if (ctx.notifier) (*ctx.notifier)(*give_up);
  auto shutting_down = ctx.actor.shutdown();
  auto handed_over = co_await std::move(shutting_down);
  (void)handed_over;
}

}  // namespace kivo_client::device::detail
