/*
 * Cuts whole frames out of a serial byte stream that may start mid-frame or carry stray bytes.
 * `push` appends to a bounded buffer, giving up the oldest bytes when it would overflow, and
 * `extract` removes at most one frame per call, leaving what follows for the next. Only the header
 * is decoded; the rest of the frame is returned as it came.
 */
#include <algorithm>

#include "kivo_client/log_targets.hpp"
#include "kivo_client/transport/usb.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client::transport {
namespace {
namespace proto = kivo_core::proto;
}  // namespace

void UsbFrameParser::push(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (buffer_.size() + n > max_size_) {
    KIVO_WARN(log_target::kTransportUsb, "Frame parser buffer overflow, discarding old data. buffer={}, new={}",
              buffer_.size(), n);
    // Room left for old bytes: with a maximum of 100, 80 held and 30 new, 70 stay and the 10
    // oldest go. Testing `n` first keeps the unsigned subtraction from wrapping.
    const std::size_t keep = n > max_size_ ? 0 : max_size_ - n;
    if (buffer_.size() > keep) buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<std::ptrdiff_t>(keep));
    if (n > max_size_) {
      buffer_.clear();
      bytes = bytes.last(max_size_);
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<std::uint8_t>> UsbFrameParser::extract() {
  for (;;) {
    auto magic = std::find(buffer_.begin(), buffer_.end(), proto::kMagic);
    if (magic == buffer_.end()) return std::nullopt;
    if (magic != buffer_.begin()) {
      KIVO_TRACE(log_target::kTransportUsb, "Discarding {} bytes before magic", magic - buffer_.begin());
      buffer_.erase(buffer_.begin(), magic);
    }
    if (buffer_.size() < proto::kHeaderLen) return std::nullopt;

    auto header = proto::WireHeader::decode(buffer_);
    if (!header) {
      KIVO_TRACE(log_target::kTransportUsb, "Invalid header at position 0: {}, skipping",
                 kivo_core::to_string(header.error()));
      // Drops a single byte, since the match may have been ordinary data and a real frame can
      // start right after it.
      buffer_.erase(buffer_.begin());
      continue;
    }
    const std::size_t total = std::size_t{header->payload_len} + proto::kFrameOverhead;
    // Has to come before the wait below, or a corrupt length would hold back the frames behind it.
    if (header->payload_len > proto::kMaxPayloadLen) {
      KIVO_WARN(log_target::kTransportUsb, "Frame too large: {} bytes (max={}), skipping", total, proto::kMaxFrameLen);
      buffer_.erase(buffer_.begin());
      continue;
    }
    if (buffer_.size() < total) {
      KIVO_TRACE(log_target::kTransportUsb, "Waiting for more data: have={}, need={}", buffer_.size(), total);
      return std::nullopt;
    }
    std::vector<std::uint8_t> frame(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
    KIVO_TRACE(log_target::kTransportUsb, "Extracted frame: msg_type=0x{:02X}, payload_len={}, total={}",
               header->msg_type, header->payload_len, total);
    return frame;
  }
}

}  // namespace kivo_client::transport
