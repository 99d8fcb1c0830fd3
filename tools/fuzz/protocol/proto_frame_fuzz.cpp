// Decodes arbitrary input as a native frame. A frame that decodes must encode
// back to exactly the bytes it was read from; its payload must read through
// the response-prefix parsers without fault. Each input is tried twice: as
// it is, and with its CRC trailer repaired, so that mutated payloads get past
// the checksum too.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "kivo_core/protocol/bodies.hpp"
#include "kivo_core/protocol/frame.hpp"

using namespace kivo_core::proto;
using kivo_core::CodecError;

namespace {

// Returns whether the input decoded as a frame.
bool check(std::span<const std::uint8_t> in) {
  auto header = WireHeader::decode(in);
  auto frame = WireFrame::decode(in);
  if (!header) {
    if (frame || frame.error() != header.error()) std::abort();
    return false;
  }
  if (!frame) {
    const std::size_t n = header->payload_len;
    const CodecError expected = in.size() < n + kFrameOverhead ? CodecError::InsufficientData
                                : n > kMaxPayloadLen           ? CodecError::PayloadTooLarge
                                                               : CodecError::ChecksumError;
    if (frame.error() != expected) std::abort();
    return false;
  }
  if (!(frame->header == *header)) std::abort();
  const std::size_t n = frame->payload_size();
  if (n > kMaxPayloadLen || n != header->payload_len || in.size() < n + kFrameOverhead) std::abort();

  std::array<std::uint8_t, kMaxFrameLen> out{};
  auto written = frame->encode(out);
  if (!written || *written != n + kFrameOverhead) std::abort();
  if (std::memcmp(out.data(), in.data(), *written) != 0) std::abort();

  const auto payload = frame->payload();
  const auto status = parse_status_prefix(payload);
  if (status.has_value() != parse_response_status(payload).ok()) std::abort();
  if (parse_get_response_status(payload).has_value() != (n >= kGetPrefixLen)) std::abort();
  if (auto set = decode_set_response_body(payload)) {
    if (set->rest.data() + set->rest.size() != payload.data() + n) std::abort();
  }
  (void)decode_response_body<NodeTypeRespBody>(payload);
  (void)decode_response_body<NodeListRespBody>(payload);
  (void)decode_body<FragmentedStreamDataHeader>(payload);

  // The same bytes, decoded into a frame that already holds a payload.
  WireFrame again;
  (void)again.set_payload(in.first(std::min<std::size_t>(in.size(), 64)));
  if (!again.decode_into(in) || !(again == *frame)) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (check(in)) return 0;

  auto header = WireHeader::decode(in);
  if (!header) return 0;
  const std::size_t n = header->payload_len;
  if (n > kMaxPayloadLen || size < n + kFrameOverhead) return 0;
  std::vector<std::uint8_t> repaired(in.begin(), in.end());
  const std::uint16_t crc = frame_crc16(std::span(repaired).first(n + kFrameOverhead));
  repaired[kHeaderLen + n] = static_cast<std::uint8_t>(crc);
  repaired[kHeaderLen + n + 1] = static_cast<std::uint8_t>(crc >> 8);
  if (!check(repaired)) std::abort();
  return 0;
}
