// Feeds the serial frame cutter a byte stream in pieces of chosen sizes (as
// reads from the port deliver it). Every frame it cuts out must be a whole
// frame: a header that decodes, and exactly the length the header announces;
// its buffer never grows past its limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz_log.hpp"
#include "kivo_client/transport/usb.hpp"
#include "kivo_core/protocol/frame.hpp"

namespace proto = kivo_core::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivo_fuzz::quiet_logs();
  FuzzedDataProvider in(data, size);
  kivo_client::transport::UsbFrameParser parser;
  while (in.remaining_bytes() > 0) {
    const auto piece = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 4096));
    parser.push(piece);
    while (auto frame = parser.extract()) {
      if (frame->size() < proto::kFrameOverhead || frame->size() > proto::kMaxFrameLen) std::abort();
      auto header = proto::WireHeader::decode(*frame);
      if (!header) std::abort();
      if (std::size_t{header->payload_len} + proto::kFrameOverhead != frame->size()) std::abort();
    }
    if (parser.buffered().size() > kivo_client::transport::UsbFrameParser::kMaxSize) std::abort();
  }
  return 0;
}
