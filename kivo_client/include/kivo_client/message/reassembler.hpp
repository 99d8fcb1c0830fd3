// Turns received stream frames into whole stream messages: a STREAM_DATA
// frame (0x50) is one message; STREAM_FRAGMENT frames (0x51) are collected
// per (stream id, timestamp) until every fragment of the message is in.
// Incomplete messages are dropped by expire_groups() once older than the
// group timeout. What a sender controls stays bounded: fragments of streams
// nobody receives are not stored, a fragment that contradicts its own header
// or its group is dropped, and the bytes held in open groups have a budget
// (the oldest groups go first). Used by the message actor's task only; no
// locking.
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
// The most bytes the open groups of one link may hold (fragment data plus
// the bookkeeping of each group); beyond it the oldest groups are dropped.
inline constexpr std::size_t kHeldBytesBudget = std::size_t{4} << 20;

struct FragmentGroup {
  std::vector<std::optional<std::vector<std::uint8_t>>> slots;
  kivo::rt::Instant created_at;
  std::uint64_t received_mask = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t total_len = 0;
  std::uint16_t received = 0;
  std::uint16_t total_fragments = 0;
  std::uint16_t stream_id = 0;
  std::uint64_t serial = 0;  // creation order, for dropping the oldest
  std::size_t held = 0;      // bytes charged against the budget
};

struct ReassembledMessage {
  std::vector<std::uint8_t> data;
  std::uint64_t timestamp = 0;
  std::uint16_t stream_id = 0;
};

class Reassembler {
 public:
  using NowFn = std::function<kivo::rt::Instant()>;
  // Whether a stream id has a receiver; fragments of other streams are
  // dropped before anything is stored.
  using StreamFilter = std::function<bool(std::uint16_t)>;
  static constexpr kivo::rt::Duration kGroupTimeout = std::chrono::seconds(5);

  // `now` reads the monotonic clock; tests pass a fake one.
  explicit Reassembler(NowFn now = {}, std::size_t budget = kHeldBytesBudget);

  // The message a stream frame completes, or none (a fragment stored or
  // dropped, or a frame that is not a well-formed stream frame). Without
  // `wanted` every stream is taken.
  std::optional<ReassembledMessage> push(std::span<const std::uint8_t> frame, const StreamFilter& wanted = {});
  // Drops the groups older than the group timeout.
  void expire_groups();
  // Drops the open groups of one stream (its receiver is gone).
  void drop_stream(std::uint16_t stream_id);

  std::size_t open_groups() const noexcept { return groups_.size(); }
  kivo::rt::Duration group_timeout() const noexcept { return group_timeout_; }
  // Bytes the open groups hold now, and the budget they are kept under.
  std::size_t held_bytes() const noexcept { return held_; }
  std::size_t budget() const noexcept { return budget_; }
  // Fragments not stored: unwanted stream, contradicting header, duplicate.
  std::uint64_t dropped_fragments() const noexcept { return dropped_; }

  // What a group of `total_fragments` costs before any data is stored.
  static std::size_t group_overhead(std::uint16_t total_fragments) noexcept;

 private:
  using Key = std::pair<std::uint16_t, std::uint64_t>;  // stream id, timestamp
  using Groups = std::map<Key, FragmentGroup>;
  kivo::rt::Instant now() const { return now_ ? now_() : kivo::rt::Clock::now(); }
  std::optional<ReassembledMessage> drop_fragment();
  void evict_oldest_of(std::uint16_t stream_id);
  // Drops the oldest groups other than `keep` until `extra` more bytes fit.
  bool make_room(std::size_t extra, const Key& keep);
  Groups::iterator remove(Groups::iterator it, bool log_timeout);

  Groups groups_;
  std::map<std::uint64_t, Key> by_age_;  // serial -> key, oldest first
  std::uint64_t next_serial_ = 0;
  std::size_t held_ = 0;
  std::size_t budget_;
  std::uint64_t dropped_ = 0;
  kivo::rt::Duration group_timeout_ = kGroupTimeout;
  NowFn now_;
};

}  // namespace kivo_client::message
