// Turns received stream frames into whole stream messages: a STREAM_DATA
// frame (0x50) is one message; STREAM_FRAGMENT frames (0x51) are collected
// per (stream id, timestamp) until every fragment of the message is in.
// Incomplete messages are dropped by expire_groups() once older than the
// group timeout. Used by the message actor's task only; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kivo_rt/detail/wake.hpp"

namespace kivo_client::message {

// The most fragments one message may have (the received set is a u64 mask).
inline constexpr std::uint16_t kMaxFragments = 64;
// Fragment i of a message belongs at offset i * kFragmentSize.
inline constexpr std::uint32_t kFragmentSize = 1024;
// The most messages of one stream being assembled at a time; a new one
// beyond that drops the oldest.
inline constexpr std::size_t kMaxOpenGroupsPerStream = 64;

struct FragmentGroup {
  std::vector<std::optional<std::vector<std::uint8_t>>> slots;
  kivo::rt::Instant created_at;
  std::uint64_t received_mask = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t total_len = 0;
  std::uint16_t received = 0;
  std::uint16_t total_fragments = 0;
  std::uint16_t stream_id = 0;
};

struct ReassembledMessage {
  std::vector<std::uint8_t> data;
  std::uint64_t timestamp = 0;
  std::uint16_t stream_id = 0;
};

class Reassembler {
 public:
  using NowFn = std::function<kivo::rt::Instant()>;
  static constexpr kivo::rt::Duration kGroupTimeout = std::chrono::seconds(5);

  // `now` reads the monotonic clock; tests pass a fake one.
  explicit Reassembler(NowFn now = {});

  // The message a stream frame completes, or none (a fragment stored, or a
  // frame that is not a well-formed stream frame).
  std::optional<ReassembledMessage> push(std::span<const std::uint8_t> frame);
  // Drops the groups older than the group timeout.
  void expire_groups();

  std::size_t open_groups() const noexcept { return groups_.size(); }
  kivo::rt::Duration group_timeout() const noexcept { return group_timeout_; }

 private:
  using Key = std::pair<std::uint16_t, std::uint64_t>;  // stream id, timestamp
  kivo::rt::Instant now() const { return now_ ? now_() : kivo::rt::Clock::now(); }
  void evict_oldest_of(std::uint16_t stream_id);

  std::map<Key, FragmentGroup> groups_;
  kivo::rt::Duration group_timeout_ = kGroupTimeout;
  NowFn now_;
};

}  // namespace kivo_client::message
