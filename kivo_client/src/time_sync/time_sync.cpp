/*
 * Estimates how far a device's clock is from the local one by a four-timestamp exchange, sends the
 * corrected offset to the device and keeps it in a shared cell. The exchange collects T1 to T4,
 * folds the measured drift into the stored offset, rejects the sample if the local wall clock
 * moved meanwhile, and stores the new offset once the device has accepted it. One entry point runs
 * a single exchange under a lock, the other repeats it on an interval until a flag is set.
 */
#include "kivo_client/time_sync/time_sync.hpp"

#include <limits>

#include <fmt/format.h>

#include "kivo_client/frames.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/time.hpp"

namespace kivo_client::time_sync {
namespace {

namespace proto = kivo_core::proto;
namespace rt = kivo::rt;
using Wide = __int128;
using Out = kivo::Result<TimeSyncResult, ClientError>;

// Clamps before narrowing, since a plain cast would wrap: a value one above the int64 maximum
// comes back as that maximum.
std::int64_t saturate(Wide v) noexcept {
  constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
  constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v < lo ? lo : (v > hi ? hi : v));
}

// A device time as the arithmetic reads it: the u64 taken as a signed
// 64-bit value, then widened.
Wide as_signed(std::uint64_t v) noexcept { return static_cast<std::int64_t>(v); }

class SystemClock final : public SyncClock {
 public:
  std::uint64_t wall_us() override { return wall_clock_us(); }
  rt::Instant monotonic() override { return rt::Clock::now(); }
};

std::int64_t micros(rt::Duration d) noexcept {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

ClientError protocol(ProtocolError e) { return ClientError::from_protocol_error(e); }

// Status prefix of a response: the error for a short payload or a non-zero status.
std::optional<ClientError> status_error(const proto::WireFrame& f) {
  auto prefix = proto::parse_status_prefix(f.payload());
  if (!prefix) return protocol(ProtocolError::DeserializeError{});
  if (prefix->status != 0) return ClientError::from_status(prefix->status);
  return std::nullopt;
}

}  // namespace

std::uint64_t wall_clock_us() noexcept {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A system clock set before the epoch yields 0 instead of wrapping to a huge unsigned value.
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::shared_ptr<SyncClock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

// The drift is negative when the device is ahead. With T1=1000, T2=1600, T3=1700 and T4=1300 the
// sum is 1000 and the drift -500; a last offset of 200 then gives a cumulative -300. The 128-bit
// sums cannot overflow, so clamping happens just at the end.
Measurement measure(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4,
                    std::int64_t last) noexcept {
  // (T2 + T3 - T1 - T4) / -2: division truncates toward zero.
  const Wide drift = (as_signed(t2) + as_signed(t3) - as_signed(t1) - as_signed(t4)) / -2;
  return Measurement{saturate(drift), saturate(Wide{last} + drift)};
}

// Compares the time elapsed on the wall clock with the monotonic round trip. T1=1000, T4=5000 and
// a round trip of 3900 differ by 100. The absolute value catches steps in both directions, and a
// difference equal to the limit still passes.
std::optional<ClientError> clock_jump(std::uint64_t t1, std::uint64_t t4, std::int64_t rtt_us) noexcept {
  const Wide utc = as_signed(t4) - as_signed(t1);
  Wide diff = utc - Wide{rtt_us};
  if (diff < 0) diff = -diff;
  if (diff <= kClockJumpLimitUs) return std::nullopt;
  return ClientError::ClockJump{saturate(utc), rtt_us};
}

rt::Task<Out> exchange(message::MessageActorHandle actor, OffsetCell offset, std::uint32_t session_id,
                       std::shared_ptr<SyncClock> clock) {
  const std::uint64_t t1 = clock->wall_us();
  // Read right after T1, as its monotonic partner: work placed between the two reads would show up
  // as a false clock jump.
  const rt::Instant start = clock->monotonic();
  auto sync_frame = build_time_sync_frame(session_id, 0, t1);
  if (!sync_frame) co_return Out(kivo::err(protocol(ProtocolError::SerializeError{})));

  auto sync_request = actor.request_frame(std::move(sync_frame).value());
  auto sync_reply = co_await std::move(sync_request);
  const proto::WireFrame resp = KIVO_CO_TRY(std::move(sync_reply));
  if (resp.header.msg_type != proto::msg::kTimeSyncResp) {
    co_return Out(
        kivo::err(protocol(ProtocolError::UnexpectedResponse{proto::msg::kTimeSyncResp, resp.header.msg_type})));
  }
  // Taken before the reply is decoded, so that parsing time does not count as network delay.
  const std::uint64_t t4 = clock->wall_us();
  const std::int64_t rtt = micros(clock->monotonic() - start);

  if (auto e = status_error(resp)) co_return Out(kivo::err(std::move(*e)));
  auto body = proto::decode_response_body<proto::TimeSyncRespBody>(resp.payload());
  if (!body) co_return Out(kivo::err(protocol(ProtocolError::DeserializeError{})));
  const std::uint64_t t2 = body->t2_us;
  const std::uint64_t t3 = body->t3_us;

  // The store comes after another await, so callers must hold the lock: two overlapping exchanges
  // would start from the same offset and one correction would be lost.
  const std::int64_t last = offset->load();
  const Measurement m = measure(t1, t2, t3, t4, last);
  KIVO_DEBUG(log_target::kTimeSync,
             "Time sync: T1={} T2={} T3={} T4={} drift={}us last={}us cumulative_offset={}us rtt={}us", t1, t2, t3, t4,
             m.drift_us, last, m.cumulative_us, rtt);

  // Checked before the apply frame is built, so a rejected sample changes neither the device nor
  // the stored offset.
  if (auto jump = clock_jump(t1, t4, rtt)) co_return Out(kivo::err(std::move(*jump)));

  auto apply_frame = build_time_apply_frame(session_id, 0, m.cumulative_us);
  if (!apply_frame) co_return Out(kivo::err(protocol(ProtocolError::SerializeError{})));
  auto apply_request = actor.request_frame(std::move(apply_frame).value());
  auto applied = co_await std::move(apply_request);
  const proto::WireFrame apply_reply = KIVO_CO_TRY(std::move(applied));
  if (apply_reply.header.msg_type != proto::msg::kTimeApplyResp) {
    co_return Out(kivo::err(
        protocol(ProtocolError::UnexpectedResponse{proto::msg::kTimeApplyResp, apply_reply.header.msg_type})));
  }
  if (auto e = status_error(apply_reply)) co_return Out(kivo::err(std::move(*e)));

  // Reached after a zero status from the device; each earlier return leaves the previous offset as
  // the base of the next measurement.
  offset->store(m.cumulative_us);
  co_return Out(TimeSyncResult{m.cumulative_us, rtt, t4});
}

rt::Task<Out> locked_exchange(TimeSyncLock lock, message::MessageActorHandle actor, OffsetCell offset,
                              std::uint32_t session_id) {
  auto locking = lock.lock();
  // The guard lives in the coroutine frame, so the lock stays held across the awaits of the
  // exchange.
  auto guard = co_await std::move(locking);
  auto run = exchange(std::move(actor), std::move(offset), session_id);
  auto result = co_await std::move(run);
  co_return result;
}

rt::Task<void> auto_sync_task(rt::Duration interval, StopFlag stop, TimeSyncLock lock,
                              std::function<std::uint32_t()> session_id, OffsetCell offset,
                              message::MessageActorHandle actor) {
  for (;;) {
    co_await rt::sleep(interval);
    // Tested after the sleep, so a stop request takes effect when the current interval ends.
    if (stop->load()) {
      KIVO_DEBUG(log_target::kDevice, "Auto time sync task stopped");
      co_return;
    }
    auto locking = lock.lock();
    auto guard = co_await std::move(locking);
    // Read under the lock, because the session may have changed while this task slept or waited.
    // Zero means there is none; continuing drops the guard before the next sleep.
    const std::uint32_t sid = session_id();
    if (sid == 0) {
      KIVO_DEBUG(log_target::kDevice, "auto sync skipped: session closed");
      continue;
    }
    auto run = exchange(actor, offset, sid);
    auto result = co_await std::move(run);
    if (result) {
      KIVO_DEBUG(log_target::kDevice, "auto time sync: offset={}us rtt={}us", result->offset_us, result->rtt_us);
    } else {
      KIVO_WARN(log_target::kDevice, "auto time sync failed (will retry on next tick): {}", result.error());
    }
  }
}

}  // namespace kivo_client::time_sync
