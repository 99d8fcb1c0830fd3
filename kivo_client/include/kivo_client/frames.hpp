// Request frames of the native protocol. Every builder starts a fresh header
// (magic, version 0x10, flags and reserved bytes 0), encodes the body into a
// small zeroed staging buffer and sets it as the payload; any failure is
// ProtocolError::SerializeError. The message actor assigns `seq` to requests
// that go through it; builders without a `seq` argument write 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kivo_client/error/client_error.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_core/protocol/frame.hpp"

namespace kivo_client {

using kivo_core::proto::CompactWireFrame;
using kivo_core::proto::WireFrame;
using kivo_core::proto::WireHeader;

// Staging room of most bodies; SUB, PUB and CANCEL use 32 bytes, DISCONNECT 8.
inline constexpr std::size_t kBodyStagingLen = 16;

// A frame of type `msg_type` carrying `body`, built in a `Frame` (WireFrame
// or CompactWireFrame) through a staging buffer of `StagingLen` bytes.
template <class Frame = WireFrame, std::size_t StagingLen = kBodyStagingLen, class Body>
kivo::Result<Frame, ProtocolError> build_body_frame(std::uint8_t msg_type, std::uint32_t session_id, std::uint32_t seq,
                                                    std::uint16_t node_id, const Body& body) {
  Frame frame(WireHeader::make(msg_type, session_id, seq, node_id));
  std::array<std::uint8_t, StagingLen> staging{};
  auto n = kivo_core::proto::encode_body(body, staging);
  if (!n) return kivo::err(ProtocolError::SerializeError{});
  if (!frame.set_payload(std::span<const std::uint8_t>(staging.data(), *n))) {
    return kivo::err(ProtocolError::SerializeError{});
  }
  return frame;
}

// GET (0x20): body version 1, request_id, resource_id; seq 0.
kivo::Result<WireFrame, ProtocolError> build_request_frame(std::uint32_t session_id, std::uint16_t node_id,
                                                           std::uint16_t request_id, std::uint16_t resource_id);

// SET (0x22): the fixed 5-byte SET prefix, then `value` as it is (at most
// 1495 bytes); seq 0. Also used for stream-rate requests and device actions.
kivo::Result<WireFrame, ProtocolError> build_payload_frame(std::uint32_t session_id, std::uint16_t node_id,
                                                           std::uint16_t request_id, std::uint16_t resource_id,
                                                           std::span<const std::uint8_t> value);

// DISCOVER (0x00): session 0, node 0, body version 1 and reply_port.
kivo::Result<WireFrame, ProtocolError> build_discover_frame(std::uint32_t seq, std::uint16_t reply_port);

// TIME_SYNC (0x0C): body version 1 and the send time T1 in microseconds.
kivo::Result<WireFrame, ProtocolError> build_time_sync_frame(std::uint32_t session_id, std::uint32_t seq,
                                                             std::uint64_t t1_us);

// TIME_APPLY (0x0E): body version 1 and the offset to apply in microseconds.
kivo::Result<WireFrame, ProtocolError> build_time_apply_frame(std::uint32_t session_id, std::uint32_t seq,
                                                              std::int64_t offset_us);

}  // namespace kivo_client
