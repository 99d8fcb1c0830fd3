// Retransmission tracking of the message actor: requests of the retryable
// message types are sent again with the retransmission flag on a fixed (or
// exponential) schedule, and given up after `max_retries` retransmissions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/protocol/frame.hpp"
#include "kivo_rt/detail/wake.hpp"

namespace kivo_client::message {

// How the retry delay grows. Any tag other than 1 reads as Fixed.
enum class RetryBackoff : std::uint64_t { Fixed = 0, Exponential = 1 };

struct RetryEntry {
  std::vector<std::uint8_t> payload;
  kivo::rt::Instant created_at;
  kivo::rt::Instant next_retry_at;
  kivo_core::proto::WireHeader header;
  std::uint32_t retry_count = 0;
};

// A due retransmission: the request's payload and its header with the
// retransmission flag set; `retry_count` counts this one (1 for the first).
struct RetryDue {
  std::vector<std::uint8_t> payload;
  std::uint32_t session_id = 0;
  std::uint32_t seq = 0;
  kivo_core::proto::WireHeader header;
  std::uint32_t retry_count = 0;
};

// A request given up after its last retransmission.
struct TimeoutDue {
  std::uint32_t session_id = 0;
  std::uint32_t seq = 0;
  kivo::rt::Duration elapsed{};
};

using RetryAction = std::variant<RetryDue, TimeoutDue>;

class RetryManager {
 public:
  using NowFn = std::function<kivo::rt::Instant()>;

  RetryManager(RetryBackoff backoff, std::uint64_t max_delay_ms, std::uint64_t base_delay_ms, std::uint32_t max_retries,
               NowFn now = {});

  // Delay before retransmission number `n` (0: before the first).
  kivo::rt::Duration delay(std::uint32_t n) const noexcept;
  // Starts tracking a request sent now (replacing one with the same key).
  void register_request(const kivo_core::proto::WireHeader& header, std::span<const std::uint8_t> payload);
  // The retransmissions and time-outs due now, in key order; timed-out
  // entries are removed.
  std::vector<RetryAction> poll_due();
  // Stops tracking (session_id, seq). When no entry has that key, the entry
  // with that seq under another session id is taken instead: a response may
  // carry a session id other than the request's, and seq is unique per link.
  bool complete(std::uint32_t session_id, std::uint32_t seq);
  void clear() noexcept { entries_.clear(); }

  std::size_t size() const noexcept { return entries_.size(); }
  const std::map<std::pair<std::uint32_t, std::uint32_t>, RetryEntry>& entries() const noexcept { return entries_; }

 private:
  kivo::rt::Instant now() const { return now_ ? now_() : kivo::rt::Clock::now(); }

  RetryBackoff backoff_;
  std::uint64_t max_delay_ms_;
  std::uint64_t base_delay_ms_;
  std::uint32_t max_retries_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, RetryEntry> entries_;
  NowFn now_;
};

}  // namespace kivo_client::message
