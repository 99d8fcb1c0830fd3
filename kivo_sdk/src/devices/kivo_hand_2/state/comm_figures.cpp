/*
 * Turns a communication snapshot into the figures that diagnostics frames carry: a summary for the
 * device and a pair for a single node. Counters are clamped to the narrower output fields, so a
 * large total sticks at the maximum instead of wrapping. Parts that the snapshot lacks leave their
 * fields at the initial value.
 */
#include "kivo_sdk/devices/kivo_hand_2/state/comm_figures.hpp"

#include <algorithm>
#include <limits>

namespace kivo_sdk::devices::kivo_hand_2::state {
namespace {

constexpr std::size_t kFingers = 5;
constexpr std::size_t kNodesPerFinger = 5;
constexpr std::size_t kTactileSlot = 4;
// 0xFFFF is reserved for "no age", so real ages stop one below it, at 65534 ms or about 65.5 s.
constexpr std::uint16_t kNoAge = 0xFFFF;
constexpr std::uint16_t kMaxAge = 0xFFFE;

template <class To, class From>
To saturate(From v) {
  // For unsigned input only: a negative value would turn into a huge one and come out as the
  // maximum. 70000 as uint16 gives 65535.
  return static_cast<To>(std::min<std::uint64_t>(v, std::numeric_limits<To>::max()));
}

std::uint16_t age_ms(const CommDiagSnapshot& stats, std::chrono::steady_clock::time_point now) {
  // A last_good_get later than now also counts as no age; otherwise the negative difference would
  // become a huge unsigned number.
  if (!stats.last_good_get || !stats.diagnostics || *stats.last_good_get > now) return kNoAge;
  const auto age = now - *stats.last_good_get;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(age);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(age - secs);
  // Whole seconds and the remainder are added up, and fractions of a millisecond are cut off:
  // 2.3459 s gives 2000 + 345 = 2345.
  const std::uint64_t ms =
      static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(ms, kMaxAge));
}

}  // namespace

kivo_core::schemas::Hand2CommSummary comm_summary(const CommDiagSnapshot& stats,
                                                  std::chrono::steady_clock::time_point now) {
  kivo_core::schemas::Hand2CommSummary s{};
  s.age_ms = age_ms(stats, now);
  if (stats.diagnostics) {
    for (std::size_t i = 0; i < kFingers; ++i) {
      const auto& tactile = stats.diagnostics->fingers[i].nodes[kTactileSlot];
      // Bit i stands for finger i: with only fingers 0 and 2 online the mask is 0x05.
      if (tactile.online != 0) s.tactile_online_mask |= static_cast<std::uint8_t>(1u << i);
      s.tactile_response_rate_pct[i] = tactile.response_rate_pct;
      s.tactile_timeout_total[i] = tactile.timeout_total;
    }
  }
  const auto& t = stats.stream_totals;
  s.e2e_received = saturate<std::uint32_t>(t.received);
  s.e2e_lost = saturate<std::uint32_t>(t.missed);
  s.sdk_dropped = saturate<std::uint32_t>(t.lagged);
  s.e2e_reordered = saturate<std::uint16_t>(t.reordered);
  s.e2e_duplicates = saturate<std::uint16_t>(t.duplicates);
  s.e2e_window_loss_x100 = stats.window_loss;
  s.comm_get_failures = stats.get_failures;
  if (stats.link_counters) {
    s.rpc_total = saturate<std::uint32_t>(stats.link_counters->requests);
    s.rpc_retries = saturate<std::uint16_t>(stats.link_counters->retries);
    s.rpc_timeouts = saturate<std::uint16_t>(stats.link_counters->timeouts);
  }
  return s;
}

std::optional<std::pair<std::uint8_t, std::uint32_t>> node_comm_figures(const CommDiagSnapshot& stats,
                                                                        std::uint16_t node_id) {
  // Valid node ids are 1 to 25. The check must come first, since id 0 would wrap in the
  // subtraction and a larger id would index past the fingers.
  if (!stats.diagnostics || node_id == 0 || node_id > kFingers * kNodesPerFinger) return std::nullopt;
  // Node 8 gives finger 7 / 5 = 1 and slot 7 % 5 = 2.
  const std::size_t finger = (node_id - 1u) / kNodesPerFinger;
  const std::size_t slot = (node_id - 1u) % kNodesPerFinger;
  const auto& node = stats.diagnostics->fingers[finger].nodes[slot];
  return std::pair{node.response_rate_pct, node.timeout_total};
}

}  // namespace kivo_sdk::devices::kivo_hand_2::state
