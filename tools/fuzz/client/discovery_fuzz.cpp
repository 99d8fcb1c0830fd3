// Reads the input as a DISCOVER answer, as it is and with its checksum
// repaired so that mutated bodies get past it. An answer that reads and has
// an address gives it with its port.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_log.hpp"
#include "kivo_client/discovery/discovery.hpp"
#include "kivo_core/protocol/frame.hpp"

namespace proto = kivo_core::proto;

namespace {

void check(std::span<const std::uint8_t> frame) {
  auto reply = kivo_client::parse_discover_response(frame);
  if (!reply) return;
  if (reply->address && reply->address->find(':') == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivo_fuzz::quiet_logs();
  const std::span<const std::uint8_t> in(data, size);
  check(in);
  auto header = proto::WireHeader::decode(in);
  if (!header || header->payload_len > proto::kMaxPayloadLen) return 0;
  const std::size_t end = proto::kHeaderLen + header->payload_len;
  if (size < end) return 0;
  std::vector<std::uint8_t> repaired(data, data + end);
  repaired.resize(end + 2, 0);
  const std::uint16_t crc = proto::frame_crc16(repaired);
  repaired[end] = static_cast<std::uint8_t>(crc);
  repaired[end + 1] = static_cast<std::uint8_t>(crc >> 8);
  check(repaired);
  return 0;
}
