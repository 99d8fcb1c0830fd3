/*
 * Builds the request frames the client sends, each returned as a WireFrame or a ProtocolError.
 * Four of the five builders put the body version and their arguments into a body struct and leave
 * the encoding to build_body_frame. The set request is assembled by hand, since raw value bytes of
 * any length follow its encoded header. Session, sequence or node numbers that a builder does not
 * take are passed as zero.
 */
#include "kivo_client/frames.hpp"

namespace kivo_client {

namespace proto = kivo_core::proto;

kivo::Result<WireFrame, ProtocolError> build_request_frame(std::uint32_t session_id, std::uint16_t node_id,
                                                           std::uint16_t request_id, std::uint16_t resource_id) {
  return build_body_frame(proto::msg::kGet, session_id, 0, node_id,
                          proto::GetReqBody{proto::kBodyVersion, request_id, resource_id});
}

kivo::Result<WireFrame, ProtocolError> build_payload_frame(std::uint32_t session_id, std::uint16_t node_id,
                                                           std::uint16_t request_id, std::uint16_t resource_id,
                                                           std::span<const std::uint8_t> value) {
  WireFrame frame(WireHeader::make(proto::msg::kSet, session_id, 0, node_id));
  std::array<std::uint8_t, proto::kSetStagingLen> staging{};
  const std::size_t prefix =
      proto::encode_set_header(proto::SetHeader{proto::kBodyVersion, request_id, resource_id}, staging);
  // prefix is the length of the encoded header, so the value may fill only the rest: with a
  // 64-byte buffer and an 8-byte header, 56 bytes would pass and 57 be refused. Subtracting here
  // avoids the overflow that adding to value.size() could cause.
  if (value.size() > staging.size() - prefix) return kivo::err(ProtocolError::SerializeError{});
  std::copy(value.begin(), value.end(), staging.begin() + static_cast<std::ptrdiff_t>(prefix));
  if (!frame.set_payload(std::span<const std::uint8_t>(staging.data(), prefix + value.size()))) {
    return kivo::err(ProtocolError::SerializeError{});
  }
  return frame;
}

kivo::Result<WireFrame, ProtocolError> build_discover_frame(std::uint32_t seq, std::uint16_t reply_port) {
  return build_body_frame(proto::msg::kDiscover, 0, seq, 0, proto::DiscoverReqBody{proto::kBodyVersion, reply_port});
}

kivo::Result<WireFrame, ProtocolError> build_time_sync_frame(std::uint32_t session_id, std::uint32_t seq,
                                                             std::uint64_t t1_us) {
  return build_body_frame(proto::msg::kTimeSync, session_id, seq, 0,
                          proto::TimeSyncReqBody{proto::kBodyVersion, t1_us});
}

kivo::Result<WireFrame, ProtocolError> build_time_apply_frame(std::uint32_t session_id, std::uint32_t seq,
                                                              std::int64_t offset_us) {
  return build_body_frame(proto::msg::kTimeApply, session_id, seq, 0,
                          proto::TimeApplyReqBody{proto::kBodyVersion, offset_us});
}

}  // namespace kivo_client
