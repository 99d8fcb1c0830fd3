/*
 * Builds and takes apart message bodies. The writers fill plain little-endian bytes or a record
 * with a bounded path; the readers step over the status prefix of a reply and let a postcard
 * reader take the typed body. Reading never copies the tail: what the reader leaves is handed on
 * as a view.
 */
#include "kivo_core/protocol/bodies.hpp"

namespace kivo_core {
namespace schemas::proto {

NodeInfo NodeInfo::make(u16 node_id, u8 type_id, std::string_view path) {
  NodeInfo n;
  n.node_id = node_id;
  n.type_id = type_id;
  (void)n.path.assign(path);  // too long: stays empty
  return n;
}

// Writes out[0] to out[9] with no length check, so the caller must supply the room. A stream_id of
// 0x0102 becomes 02 01.
std::size_t StreamDataHeader::encode_le(std::span<std::uint8_t> out) const noexcept {
  out[0] = static_cast<std::uint8_t>(stream_id);
  out[1] = static_cast<std::uint8_t>(stream_id >> 8);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
  return kLeSize;
}

}  // namespace schemas::proto

namespace proto {

kivo::Result<SetResponse, CodecError> decode_set_response_body(std::span<const std::uint8_t> payload) noexcept {
  // Must come before subspan, which is undefined for an offset past the end.
  if (payload.size() < kStatusPrefixLen) return kivo::err(CodecError::BufferTooSmall);
  const auto body = payload.subspan(kStatusPrefixLen);
  codec::postcard_detail::Reader r{body.data(), body.data() + body.size()};
  SetResponse out{};
  if (!codec::postcard_detail::read(r, out.body)) return kivo::err(CodecError::DeserializeError);
  // r.p stands just after the decoded body. The rest still points into payload, so payload must
  // outlive the result.
  out.rest = body.subspan(static_cast<std::size_t>(r.p - body.data()));
  return out;
}

kivo::Result<std::uint16_t, CodecError> decode_u16(std::span<const std::uint8_t> bytes) noexcept {
  return decode_body<std::uint16_t>(bytes);
}

}  // namespace proto

std::optional<std::string> format_ipv4_endpoint(const proto::DiscoverRespBody& body) {
  return format_ipv4_endpoint(body.ip, body.port);
}

}  // namespace kivo_core
