/*
 * Keeps a copy of each outstanding request until complete() removes it or its retries run out.
 * register_request() sets the first deadline, and poll_due(), which must be called repeatedly,
 * returns the resends and timeouts for its caller to act on; nothing is sent from here.
 */
#include "kivo_client/message/retry.hpp"

#include <algorithm>

namespace kivo_client::message {

RetryManager::RetryManager(RetryBackoff backoff, std::uint64_t max_delay_ms, std::uint64_t base_delay_ms,
                           std::uint32_t max_retries, NowFn now)
    : backoff_(backoff),
      max_delay_ms_(max_delay_ms),
      base_delay_ms_(base_delay_ms),
      max_retries_(max_retries),
      now_(std::move(now)) {}

kivo::rt::Duration RetryManager::delay(std::uint32_t n) const noexcept {
  std::uint64_t ms = base_delay_ms_;
  if (backoff_ == RetryBackoff::Exponential) {
    const std::uint64_t factor = std::uint64_t{1} << std::min<std::uint32_t>(n, 10);
    // Dividing first avoids overflow in the product. With base 100 and maximum 5000, n = 3 gives
    // 800, while n = 6 gives 5000 because 100 exceeds 5000 / 64 = 78.
    ms = base_delay_ms_ > max_delay_ms_ / factor ? max_delay_ms_ : std::min(base_delay_ms_ * factor, max_delay_ms_);
  }
  // Saturate instead of overflowing the clock's representation.
  constexpr std::uint64_t kMaxMs = std::uint64_t{1} << 40;
  return std::chrono::milliseconds(std::min(ms, kMaxMs));
}

void RetryManager::register_request(const kivo_core::proto::WireHeader& header, std::span<const std::uint8_t> payload) {
  const auto t = now();
  RetryEntry e;
  e.payload.assign(payload.begin(), payload.end());
  e.created_at = t;
  e.next_retry_at = t + delay(0);
  e.header = header;
  e.retry_count = 0;
  entries_.insert_or_assign({header.session_id, header.seq}, std::move(e));
}

std::vector<RetryAction> RetryManager::poll_due() {
  std::vector<RetryAction> actions;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto t = now();
    RetryEntry& e = it->second;
    const auto [session_id, seq] = it->first;
    if (t < e.next_retry_at) {
      ++it;
      continue;
    }
    // With max_retries_ at 2, an unanswered request yields two resends and then, one delay later,
    // a timeout that removes it.
    if (e.retry_count < max_retries_) {
      ++e.retry_count;
      e.next_retry_at = t + delay(e.retry_count);
      RetryDue r{e.payload, session_id, seq, e.header, e.retry_count};
      // Only the outgoing copy is flagged; the stored header stays as registered.
      r.header.flags |= kivo_core::proto::kFlagRetransmit;
      actions.emplace_back(std::move(r));
      ++it;
    } else {
      actions.emplace_back(TimeoutDue{session_id, seq, t - e.created_at});
      it = entries_.erase(it);
    }
  }
  return actions;
}

bool RetryManager::complete(std::uint32_t session_id, std::uint32_t seq) {
  if (entries_.erase({session_id, seq}) != 0) return true;
  // With no exact match, the first entry with this seq is taken, whatever its session.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& kv) { return kv.first.second == seq; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

}  // namespace kivo_client::message
