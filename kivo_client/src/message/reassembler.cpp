#include "kivo_client/message/reassembler.hpp"

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client::message {
namespace {

constexpr std::string_view kTarget = "kivo_client::message::reassembler";

namespace proto = kivo_core::proto;

// Decodes a stream header at the start of `payload`; the data begins after
// the header's minimal postcard encoding.
template <class H>
std::optional<std::pair<H, std::span<const std::uint8_t>>> split_stream_payload(std::span<const std::uint8_t> payload) {
  auto h = proto::decode_body<H>(payload);
  if (!h) return std::nullopt;
  const std::size_t at = kivo_core::codec::postcard_size(*h);
  if (at > payload.size()) return std::nullopt;
  return std::pair{*h, payload.subspan(at)};
}

}  // namespace

Reassembler::Reassembler(NowFn now) : now_(std::move(now)) {}

std::optional<ReassembledMessage> Reassembler::push(std::span<const std::uint8_t> frame) {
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
  const Key key{h.stream_id, h.timestamp};

  auto it = groups_.find(key);
  if (it == groups_.end()) {
    if (h.total_fragments > kMaxFragments) {
      KIVO_WARN(kTarget,
                "Fragment group rejected: total_fragments={} exceeds MAX_FRAGMENTS={} for stream_id={}, timestamp={}",
                h.total_fragments, kMaxFragments, h.stream_id, h.timestamp);
      return std::nullopt;
    }
    evict_oldest_of(h.stream_id);
    FragmentGroup g;
    g.slots.resize(h.total_fragments);
    g.created_at = now();
    g.timestamp = h.timestamp;
    g.total_len = h.total_len;
    g.total_fragments = h.total_fragments;
    g.stream_id = h.stream_id;
    it = groups_.emplace(key, std::move(g)).first;
  }
  FragmentGroup& g = it->second;

  if (h.total_fragments != g.total_fragments || h.total_len != g.total_len) {
    KIVO_WARN(kTarget, "Fragment group mismatch for stream_id={}, timestamp={}", h.stream_id, h.timestamp);
    return std::nullopt;
  }
  // A message announced with no fragments is complete as soon as it starts.
  if (g.received < g.total_fragments) {
    const std::uint64_t bit = std::uint64_t{1} << (h.fragment_index & 63);
    if (h.fragment_index >= g.total_fragments || (g.received_mask & bit) != 0) return std::nullopt;
    g.received_mask |= bit;
    ++g.received;
    const std::uint32_t expected = static_cast<std::uint32_t>(h.fragment_index) * kFragmentSize;
    if (expected != h.offset) KIVO_WARN(kTarget, "Fragment offset mismatch: expected {}, got {}", expected, h.offset);
    g.slots[h.fragment_index].emplace(data.begin(), data.end());
    if (g.received < g.total_fragments) return std::nullopt;
  }

  ReassembledMessage out;
  out.timestamp = g.timestamp;
  out.stream_id = g.stream_id;
  std::size_t total = 0;
  for (const auto& s : g.slots) total += s ? s->size() : 0;
  out.data.reserve(total);
  for (const auto& s : g.slots) {
    if (s) out.data.insert(out.data.end(), s->begin(), s->end());
  }
  if (out.data.size() > g.total_len) out.data.resize(g.total_len);
  groups_.erase(it);
  return out;
}

void Reassembler::evict_oldest_of(std::uint16_t stream_id) {
  // The groups of one stream are adjacent in the map (keyed by stream first).
  auto first = groups_.lower_bound(Key{stream_id, 0});
  std::size_t open = 0;
  auto oldest = groups_.end();
  for (auto it = first; it != groups_.end() && it->first.first == stream_id; ++it) {
    ++open;
    if (oldest == groups_.end() || it->second.created_at < oldest->second.created_at) oldest = it;
  }
  if (open < kMaxOpenGroupsPerStream) return;
  const FragmentGroup& g = oldest->second;
  KIVO_DEBUG(kTarget, "Fragment group timeout: stream_id={}, timestamp={}, received={}/{}", g.stream_id, g.timestamp,
             g.received, g.total_fragments);
  groups_.erase(oldest);
}

void Reassembler::expire_groups() {
  const auto t = now();
  for (auto it = groups_.begin(); it != groups_.end();) {
    const FragmentGroup& g = it->second;
    if (t - g.created_at > group_timeout_) {
      KIVO_DEBUG(kTarget, "Fragment group timeout: stream_id={}, timestamp={}, received={}/{}", g.stream_id,
                 g.timestamp, g.received, g.total_fragments);
      it = groups_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kivo_client::message
