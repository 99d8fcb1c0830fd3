/*
 * Packs a payload behind a fixed header into a zero-padded frame, and splits a received transfer
 * into its type byte and the bytes after the header. The split keeps whatever follows the header,
 * so padding added by the sender stays in the payload.
 */
#include "kivo_hand/frame/hand_frame.hpp"

#include <algorithm>

namespace kivo_hand {

kivo::Result<std::vector<std::uint8_t>, HandFrameError> HandFrame::encode(std::uint8_t type,
                                                                          std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload) return kivo::err(HandFrameError(HandFrameError::TooLong{payload.size()}));
  const std::size_t total = encoded_size(payload.size());
  // The size travels in 16-byte units less one, shifted past the two low bits: a 64-byte frame
  // gives n = 3 and byte 4 = 12.
  const auto n = static_cast<std::uint8_t>(total / 16 - 1);
  std::vector<std::uint8_t> frame(total, 0);
  frame[0] = 0xAA;
  frame[1] = 0x55;
  frame[2] = 0x00;
  frame[3] = 0xA0;
  frame[4] = static_cast<std::uint8_t>(n << 2);
  frame[5] = 0xA0;
  frame[6] = type;
  frame[7] = 0x00;
  std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
  return frame;
}

kivo::Result<HandFrame, HandFrameError> HandFrame::decode(std::span<const std::uint8_t> transfer) {
  if (transfer.size() < kHeaderSize) return kivo::err(HandFrameError(HandFrameError::Truncated{transfer.size()}));
  if (transfer[0] != 0xAA || transfer[1] != 0x55) {
    return kivo::err(HandFrameError(HandFrameError::BadMagic{FrameMagic{{transfer[0], transfer[1]}}}));
  }
  return HandFrame{transfer[6], transfer.subspan(kHeaderSize)};
}

}  // namespace kivo_hand
