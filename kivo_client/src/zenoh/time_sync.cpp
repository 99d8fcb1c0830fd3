/*
 * Measures the offset between the client's clock and a device's over Zenoh and keeps both sides on
 * the same value. One probe makes two queries on the same key: the first brings back two device
 * timestamps, the second sends the computed offset, and the shared offset cell changes only once
 * the device has accepted it. The periodic task repeats such probes for as long as it runs, but
 * gives up at once if its first one fails. Failures travel as ClientError results through each
 * step.
 */
#include "kivo_client/zenoh/time_sync.hpp"

#include <fmt/format.h>

#include "kivo_client/device/session.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_core/text/utf8.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/time.hpp"

namespace kivo_client {

namespace rt = kivo::rt;
namespace zn = kivo::zenoh;
using time_sync::TimeSyncResult;

namespace {

// Builds a little-endian 64-bit value from eight bytes: 01 02 followed by six zeros gives 0x0201,
// or 513. There is no bounds check, so the caller must ensure that at + 8 does not exceed the
// size.
std::uint64_t read_le(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

// The first reply of one query on the time-sync key: its payload, or the
// error reply's text as Query("<prefix> error: <text>"), or NoReply.
rt::Task<kivo::Result<std::vector<std::uint8_t>, ClientError>> first_reply(ZenohProxy proxy, std::string what,
                                                                           std::vector<std::uint8_t> payload) {
  if (!proxy.session) co_return kivo::err(ClientError::Protocol{"no session"});
  // Both callbacks feed one channel: a reply arrives as a value, the end of the query as nullopt.
  // Only the first message is awaited, so later replies are ignored.
  auto replies = rt::mpsc::unbounded_channel<std::optional<zn::Reply>>();
  auto tx = std::move(replies.first);  // captured below: a named variable, not a binding
  auto rx = std::move(replies.second);
  zn::GetOptions options;
  options.payload = zn::Bytes(std::move(payload));
  auto sent = proxy.session->get(
      zenoh_keys::time_sync(proxy.sn_key), [tx](const zn::Reply& r) { (void)tx.send(r); },
      [tx] { (void)tx.send(std::nullopt); }, std::move(options));
  KIVO_CO_TRY(std::move(sent).map_err([](const auto& e) { return ClientError::Protocol{e.message}; }));
  auto recv = rx.recv();
  auto got = co_await std::move(recv);
  // Three outcomes count as no reply: the channel closed, the query ended before any reply came,
  // or the reply is itself a timeout report.
  if (!got || !*got || zenoh_proxy::reply_is_timeout(**got)) {
    co_return kivo::err(ClientError::Protocol{ZenohError(ZenohError::NoReply{}).to_string()});
  }
  const zn::Reply& reply = **got;
  if (!reply.is_ok()) {
    co_return kivo::err(ClientError::Protocol{
        fmt::format("{} error: {}", what, kivo_core::text::utf8_lossy(reply.err().payload.span()))});
  }
  co_return reply.ok().payload.to_vector();
}

}  // namespace

rt::Task<kivo::Result<TimeSyncResult, ClientError>> zenoh_time_probe(ZenohProxy proxy, time_sync::OffsetCell offset,
                                                                     std::shared_ptr<time_sync::SyncClock> clock) {
  // The wall clock supplies the timestamps, the monotonic clock the round trip, so that a wall
  // clock set during the query cannot distort rtt_us.
  const std::uint64_t t1 = clock->wall_us();
  const auto start = clock->monotonic();
  auto probe = first_reply(proxy, "time probe", {'p', 'r', 'o', 'b', 'e'});
  auto probed = co_await std::move(probe);
  const auto reply = KIVO_CO_TRY(std::move(probed));
  // Both read_le calls below need 16 bytes. A longer reply is accepted and its tail ignored.
  if (reply.size() < 16) {
    co_return kivo::err(
        ClientError::Protocol{fmt::format("time probe: short reply ({} bytes, expected 16)", reply.size())});
  }
  const std::uint64_t t2 = read_le(reply, 0);
  const std::uint64_t t3 = read_le(reply, 8);
  const std::uint64_t t4 = clock->wall_us();
  const auto rtt_us = std::chrono::duration_cast<std::chrono::microseconds>(clock->monotonic() - start).count();
  // Returning here leaves both the device and the offset cell untouched.
  if (auto jump = time_sync::clock_jump(t1, t4, rtt_us)) co_return kivo::err(*jump);

  const auto m = time_sync::measure(t1, t2, t3, t4, offset->load());
  std::vector<std::uint8_t> apply(8);
  for (std::size_t i = 0; i < 8; ++i) {
    // The cast to unsigned keeps the two's complement bits, so a negative offset survives: -2 is
    // sent as FE followed by seven FF bytes.
    apply[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(m.cumulative_us) >> (8 * i));
  }
  auto applying = first_reply(proxy, "time apply", std::move(apply));
  auto applied = co_await std::move(applying);
  const auto answer = KIVO_CO_TRY(std::move(applied));
  // The match is exact: "OK" or "ok" with anything after it is a rejection.
  if (answer != std::vector<std::uint8_t>{'o', 'k'}) {
    co_return kivo::err(
        ClientError::Protocol{fmt::format("time apply rejected: {}", kivo_core::text::utf8_lossy(answer))});
  }
  // Stored last, so every earlier return keeps the previous offset, which the next probe passes to
  // measure.
  offset->store(m.cumulative_us);
  co_return TimeSyncResult{m.cumulative_us, rtt_us, t4};
}

rt::Task<void> zenoh_time_sync_task(ZenohProxy proxy, time_sync::OffsetCell offset, rt::Duration period) {
  auto first = zenoh_time_probe(proxy, offset);
  auto initial = co_await std::move(first);
  if (!initial.ok()) {
    KIVO_DEBUG(log_target::kBackend, "zenoh time-sync unavailable, auto-sync disabled: {}",
               initial.error().to_string());
    co_return;
  }
  KIVO_DEBUG(log_target::kBackend, "zenoh time-sync (initial): offset={}us rtt={}us", initial.value().offset_us,
             initial.value().rtt_us);
  const auto period_s = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  for (;;) {
    // The pause starts after a probe has finished, so probes never overlap within this task and
    // start more than one period apart.
    co_await rt::sleep(period);
    auto next = zenoh_time_probe(proxy, offset);
    auto r = co_await std::move(next);
    if (r.ok()) {
      KIVO_DEBUG(log_target::kBackend, "zenoh auto time-sync: offset={}us rtt={}us", r.value().offset_us,
                 r.value().rtt_us);
    } else {
      KIVO_WARN(log_target::kBackend, "zenoh auto time-sync failed (retry in {}s): {}", period_s,
                r.error().to_string());
    }
  }
}

}  // namespace kivo_client
