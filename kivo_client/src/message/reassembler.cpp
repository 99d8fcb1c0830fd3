/*
 * Turns received stream frames back into messages. push() returns a single-frame message at once
 * and gathers fragments in groups keyed by stream id and timestamp until no index is missing, then
 * joins them in index order. groups_ holds the fragments, by_age_ lists the same groups by serial,
 * and held_ counts their estimated memory against budget_; push() and remove() keep the three in
 * step. Room is made by evicting the oldest groups, while expire_groups() and drop_stream() clear
 * groups when called.
 */
#include "kivo_client/message/reassembler.hpp"

#include "kivo_client/log_targets.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client::message {
namespace {

namespace proto = kivo_core::proto;

// Decodes a stream header at the start of `payload`; the data begins after
// the header's minimal postcard encoding.
template <class H>
std::optional<std::pair<H, std::span<const std::uint8_t>>> split_stream_payload(std::span<const std::uint8_t> payload) {
  auto h = proto::decode_body<H>(payload);
  if (!h) return std::nullopt;
  // The decoded value does not tell how many bytes were read, so the header's length is found by
  // sizing its encoding again.
  const std::size_t at = kivo_core::codec::postcard_size(*h);
  if (at > payload.size()) return std::nullopt;
  return std::pair{*h, payload.subspan(at)};
}

}  // namespace

Reassembler::Reassembler(NowFn now, std::size_t budget) : budget_(budget), now_(std::move(now)) {}

std::size_t Reassembler::group_overhead(std::uint16_t total_fragments) noexcept {
  // The two map nodes (tree links and value) and the slot table.
  constexpr std::size_t kNodeLinks = 4 * sizeof(void*);
  // Payload bytes are not part of this; push() charges them as each fragment is stored. A group of
  // 3 fragments is charged both nodes and three empty slots up front.
  return sizeof(Groups::value_type) + kNodeLinks + sizeof(std::pair<const std::uint64_t, Key>) + kNodeLinks +
         std::size_t{total_fragments} * sizeof(std::optional<std::vector<std::uint8_t>>);
}

// Counts fragments refused after their header was decoded. Frames that cannot be parsed, or are of
// another type, return empty without being counted.
std::optional<ReassembledMessage> Reassembler::drop_fragment() {
  ++dropped_;
  return std::nullopt;
}

std::optional<ReassembledMessage> Reassembler::push(std::span<const std::uint8_t> frame, const StreamFilter& wanted) {
  // Also keeps the payload length computed below from wrapping around.
  if (frame.size() < proto::kFrameOverhead) return std::nullopt;
  auto header = proto::WireHeader::decode(frame);
  if (!header) return std::nullopt;
  // The payload is everything between header and trailer; payload_len and
  // the CRC are not consulted here.
  const auto payload = frame.subspan(proto::kHeaderLen, frame.size() - proto::kFrameOverhead);

  if (header->msg_type == proto::msg::kStreamData) {
    auto split = split_stream_payload<proto::StreamDataHeader>(payload);
    if (!split) return std::nullopt;
    const auto& [h, data] = *split;
    return ReassembledMessage{{data.begin(), data.end()}, h.timestamp, h.stream_id};
  }
  if (header->msg_type != proto::msg::kStreamFragment) return std::nullopt;

  auto split = split_stream_payload<proto::FragmentedStreamDataHeader>(payload);
  if (!split) return std::nullopt;
  const auto& [h, data] = *split;
  // Asked before any group is looked up, so an unwanted stream takes no memory. With no filter
  // set, every stream is accepted.
  if (wanted && !wanted(h.stream_id)) return drop_fragment();
  if (h.total_fragments == 0) {
    KIVO_DEBUG(log_target::kMessageReassembler, "Fragment dropped: total_fragments=0 for stream_id={}, timestamp={}",
               h.stream_id, h.timestamp);
    return drop_fragment();
  }
  const Key key{h.stream_id, h.timestamp};

  auto it = groups_.find(key);
  if (it == groups_.end()) {
    // Needed for new groups only: a later fragment must repeat the total its group was admitted
    // with.
    if (h.total_fragments > kMaxFragments) {
      KIVO_WARN(log_target::kMessageReassembler,
                "Fragment group rejected: total_fragments={} exceeds MAX_FRAGMENTS={} for stream_id={}, timestamp={}",
                h.total_fragments, kMaxFragments, h.stream_id, h.timestamp);
      return drop_fragment();
    }
  } else if (h.total_fragments != it->second.total_fragments || h.total_len != it->second.total_len) {
    KIVO_WARN(log_target::kMessageReassembler, "Fragment group mismatch for stream_id={}, timestamp={}", h.stream_id,
              h.timestamp);
    return drop_fragment();
  }
  if (h.fragment_index >= h.total_fragments) return drop_fragment();
  const std::uint32_t expected = static_cast<std::uint32_t>(h.fragment_index) * kFragmentSize;
  if (expected != h.offset) {
    KIVO_WARN(log_target::kMessageReassembler, "Fragment offset mismatch: expected {}, got {}", expected, h.offset);
    return drop_fragment();
  }
  // Every fragment but the last carries exactly kFragmentSize bytes; the
  // last one carries the rest of total_len, at least one byte.
  const std::uint64_t before_last = std::uint64_t{h.total_fragments - 1u} * kFragmentSize;
  // With 3 fragments of size F, before_last is 2F, so total_len must lie between 2F + 1 and 3F.
  if (h.total_len <= before_last || h.total_len > before_last + kFragmentSize) {
    KIVO_DEBUG(log_target::kMessageReassembler,
               "Fragment dropped: total_len={} does not fit total_fragments={} for stream_id={}, timestamp={}",
               h.total_len, h.total_fragments, h.stream_id, h.timestamp);
    return drop_fragment();
  }
  const std::size_t length = h.fragment_index + 1u < h.total_fragments
                                 ? std::size_t{kFragmentSize}
                                 : static_cast<std::size_t>(h.total_len - before_last);
  if (data.size() != length) {
    KIVO_DEBUG(log_target::kMessageReassembler,
               "Fragment length mismatch: expected {}, got {} for stream_id={}, timestamp={}", length, data.size(),
               h.stream_id, h.timestamp);
    return drop_fragment();
  }
  // The shift is defined only for an index below 64, so kMaxFragments must not exceed 64.
  const std::uint64_t bit = std::uint64_t{1} << h.fragment_index;
  // A repeated fragment must not raise `received`, or the group would count as complete with a
  // slot still empty.
  if (it != groups_.end() && (it->second.received_mask & bit) != 0) return drop_fragment();

  // Runs only while `it` is end(), so it cannot invalidate an iterator in use; make_room()
  // likewise spares the group under `key`.
  if (it == groups_.end()) evict_oldest_of(h.stream_id);
  const std::size_t overhead = it == groups_.end() ? group_overhead(h.total_fragments) : 0;
  if (!make_room(overhead + data.size(), key)) return drop_fragment();
  if (it == groups_.end()) {
    FragmentGroup g;
    g.slots.resize(h.total_fragments);
    g.created_at = now();
    g.timestamp = h.timestamp;
    g.total_len = h.total_len;
    g.total_fragments = h.total_fragments;
    g.stream_id = h.stream_id;
    g.serial = next_serial_++;
    g.held = overhead;
    held_ += overhead;
    by_age_.emplace(g.serial, key);
    it = groups_.emplace(key, std::move(g)).first;
  }
  FragmentGroup& g = it->second;
  g.received_mask |= bit;
  ++g.received;
  g.slots[h.fragment_index].emplace(data.begin(), data.end());
  g.held += data.size();
  held_ += data.size();
  if (g.received < g.total_fragments) return std::nullopt;

  ReassembledMessage out;
  out.timestamp = g.timestamp;
  out.stream_id = g.stream_id;
  out.data.reserve(g.total_len);
  // Every slot is filled by now, since `received` counts distinct indexes. The slots are read
  // before remove() destroys `g`.
  for (const auto& s : g.slots) out.data.insert(out.data.end(), s->begin(), s->end());
  remove(it, false);
  return out;
}

// Returns the iterator after the erased group so that loops can go on. `g` refers into the map
// node, so the node is erased last.
Reassembler::Groups::iterator Reassembler::remove(Groups::iterator it, bool log_timeout) {
  const FragmentGroup& g = it->second;
  if (log_timeout) {
    KIVO_DEBUG(log_target::kMessageReassembler, "Fragment group timeout: stream_id={}, timestamp={}, received={}/{}",
               g.stream_id, g.timestamp, g.received, g.total_fragments);
  }
  held_ -= g.held;
  by_age_.erase(g.serial);
  return groups_.erase(it);
}

bool Reassembler::make_room(std::size_t extra, const Key& keep) {
  // With a budget of 1000, 900 held and 200 extra, groups go oldest first until at most 800 is
  // held. Groups evicted before a false return stay evicted.
  while (held_ + extra > budget_) {
    auto oldest = by_age_.begin();
    // A key occurs once in by_age_, so a single step is enough to pass over the group being
    // filled.
    if (oldest != by_age_.end() && oldest->second == keep) ++oldest;
    if (oldest == by_age_.end()) return false;
    remove(groups_.find(oldest->second), true);
  }
  return true;
}

void Reassembler::evict_oldest_of(std::uint16_t stream_id) {
  // The groups of one stream are adjacent in the map (keyed by stream first).
  auto first = groups_.lower_bound(Key{stream_id, 0});
  std::size_t open = 0;
  auto oldest = groups_.end();
  for (auto it = first; it != groups_.end() && it->first.first == stream_id; ++it) {
    ++open;
    if (oldest == groups_.end() || it->second.serial < oldest->second.serial) oldest = it;
  }
  // At the limit one group goes, which leaves a place for the one push() is about to add.
  if (open < kMaxOpenGroupsPerStream) return;
  remove(oldest, true);
}

void Reassembler::expire_groups() {
  const auto t = now();
  for (auto it = groups_.begin(); it != groups_.end();) {
    // Age runs from the first stored fragment and later ones do not renew it; a group exactly at
    // the limit stays.
    if (t - it->second.created_at > group_timeout_) {
      it = remove(it, true);
    } else {
      ++it;
    }
  }
}

void Reassembler::drop_stream(std::uint16_t stream_id) {
  auto it = groups_.lower_bound(Key{stream_id, 0});
  while (it != groups_.end() && it->first.first == stream_id) it = remove(it, false);
}

}  // namespace kivo_client::message
