// The fingertip boards of the second-generation hand, device side: the
// sensor information block read in chunks ("fingertip/info_req" names the
// finger and offset, "fingertip/info_chunk" answers them), the pending state
// after a tactile status query, and boards that are not on the bus.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "device_impl.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"

namespace kivo_devsim {

namespace {

namespace schemas = kivo_core::schemas;

constexpr std::string_view kInfoRequest = "fingertip/info_req";
constexpr std::string_view kInfoChunk = "fingertip/info_chunk";
constexpr std::string_view kStateSuffix = "/tactile/tactile_state";
constexpr std::string_view kQuerySuffix = "/tactile/tactile_query_status";
constexpr std::array<std::string_view, 5> kFingers = {"thumb", "index", "middle", "ring", "pinky"};
// One-byte answer to a tactile_state read while a status query still has pending reads left.
constexpr std::uint8_t kPending = 255;

// The finger whose node path is `path` minus `suffix`, if any.
std::optional<std::size_t> finger_of(std::string_view path, std::string_view suffix) {
  // The size test also rejects a path that is nothing but the suffix, and it keeps the subtraction
  // from wrapping below zero.
  if (path.size() <= suffix.size() || path.substr(path.size() - suffix.size()) != suffix) return std::nullopt;
  const auto node = path.substr(0, path.size() - suffix.size());
  const auto it = std::find(kFingers.begin(), kFingers.end(), node);
  if (it == kFingers.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kFingers.begin());
}

// Stands in when no block was set for the finger. The digest and names differ per finger, so
// finger 2 gives 0xF1A00002 and "FT2-middle". The index is unchecked, so callers must pass a value
// below kFingers.size().
std::vector<std::uint8_t> default_info(std::size_t finger) {
  schemas::FingertipSensorInfo info{};
  info.header.frame_id = fmt::format("fingertip_{}", kFingers[finger]);
  info.digest = 0xF1A00000u + static_cast<std::uint32_t>(finger);
  info.model = fmt::format("FT2-{}", kFingers[finger]);
  info.device_type = 0x21;
  info.rate_hz = 200.0f;
  info.format = "taxel-u8-12x8";
  return kivo_core::codec::encode_postcard(info);
}

}  // namespace

// Resources carry only a node id, while offline nodes are kept by path, so the node table links
// the two. An empty result means no refusal from here.
std::optional<kivo_core::StatusCode> Device::Impl::fingertip_refusal(const ResourceRt& r) const {
  if (fingertip.offline_nodes.empty()) return std::nullopt;
  const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const NodeRt& n) { return n.node_id == r.node_id; });
  if (node == nodes.end() || fingertip.offline_nodes.count(node->path) == 0) return std::nullopt;
  return kivo_core::StatusCode::NodeOffline;
}

// An empty result means there is no fingertip-specific answer. Takes no lock itself, and it
// changes counters that the setters below guard with mu, so the caller has to hold mu.
std::optional<std::vector<std::uint8_t>> Device::Impl::fingertip_get(const ResourceRt& r) {
  if (const auto f = finger_of(r.path, kStateSuffix)) {
    if (fingertip.pending_left[*f] == 0) return std::nullopt;
    // Each read uses up one pending answer: with a count of 2, two reads return 255 and the third
    // falls through to the empty result.
    --fingertip.pending_left[*f];
    return std::vector<std::uint8_t>{kPending};
  }
  if (r.path != kInfoChunk || !fingertip.request) return std::nullopt;
  const auto [finger, offset] = *fingertip.request;
  schemas::FingertipInfoChunk chunk{};
  chunk.finger = finger;
  chunk.offset = offset;
  // An unknown finger still gets an answer, with its finger and offset echoed, total 0 and no
  // data.
  if (finger < kFingers.size()) {
    const auto block = fingertip.info[finger] ? *fingertip.info[finger] : default_info(finger);
    chunk.total = static_cast<std::uint16_t>(std::min<std::size_t>(block.size(), 0xFFFF));
    // An offset at or past the end leaves the data empty but still reports the total. For a
    // 100-byte block and 64-byte chunks, offset 64 yields the last 36 bytes.
    if (offset < block.size()) {
      const std::size_t n = std::min(fingertip.chunk_bytes, block.size() - offset);
      chunk.chunk.assign(block.begin() + offset, block.begin() + static_cast<std::ptrdiff_t>(offset + n));
    }
  }
  // A fault alters only the echoed offset; the data still comes from the requested one. Offset
  // 65535 wraps to 0.
  if (fingertip.echo_faults > 0) {
    --fingertip.echo_faults;
    chunk.offset = static_cast<std::uint16_t>(offset + 1);
  }
  return kivo_core::codec::encode_postcard(chunk);
}

void Device::Impl::fingertip_set(const ResourceRt& r, std::span<const std::uint8_t> value) {
  if (const auto f = finger_of(r.path, kQuerySuffix)) {
    // Reloads the countdown instead of adding to it, so a repeated query starts over.
    fingertip.pending_left[*f] = fingertip.pending_reads[*f];
    return;
  }
  if (r.path != kInfoRequest) return;
  auto req = kivo_core::codec::decode_postcard<schemas::FingertipInfoReq>(value);
  if (req) {
    fingertip.request = std::pair{req->finger, req->offset};
  } else {
    // An undecodable request also drops the earlier one, so chunk reads get no answer until a
    // valid request arrives.
    fingertip.request.reset();
  }
}

void Device::set_fingertip_info(std::uint8_t finger, std::vector<std::uint8_t> block) {
  if (finger >= kFingers.size()) return;
  std::lock_guard lock(impl_->mu);
  impl_->fingertip.info[finger] = std::move(block);
}

void Device::set_fingertip_chunk_bytes(std::size_t bytes) {
  std::lock_guard lock(impl_->mu);
  // At least one byte, since a zero size would return empty chunks before the end of the block.
  impl_->fingertip.chunk_bytes = std::max<std::size_t>(bytes, 1);
}

void Device::add_fingertip_echo_fault(std::uint32_t count) {
  std::lock_guard lock(impl_->mu);
  impl_->fingertip.echo_faults += count;
}

// Takes effect at the finger's next status query; a countdown already running is left alone.
void Device::set_tactile_pending(std::uint8_t finger, std::uint32_t reads) {
  if (finger >= kFingers.size()) return;
  std::lock_guard lock(impl_->mu);
  impl_->fingertip.pending_reads[finger] = reads;
}

void Device::set_node_offline(std::string_view node_path, bool offline) {
  std::lock_guard lock(impl_->mu);
  if (offline) {
    impl_->fingertip.offline_nodes.emplace(node_path);
  } else if (auto it = impl_->fingertip.offline_nodes.find(node_path); it != impl_->fingertip.offline_nodes.end()) {
    impl_->fingertip.offline_nodes.erase(it);
  }
}

}  // namespace kivo_devsim
