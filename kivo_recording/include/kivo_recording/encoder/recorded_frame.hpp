// RecordedFrame: one received message as a channel recorder hands it to the
// encoder task through the shared frame queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo_recording {

struct RecordedFrame {
  // The message as compact JSON; becomes the MCAP message data unchanged.
  std::vector<std::uint8_t> payload;
  // The pause generation read just before the receive began.
  std::uint64_t generation = 0;
  // Wall-clock ns since the Unix epoch at arrival (0 before the epoch).
  std::uint64_t receive_time_ns = 0;
  // The source timestamp in ns, or the receive time without one.
  std::uint64_t publish_time_ns = 0;
  std::uint16_t channel_id = 0;
};

// Frames the queue between the channel recorders and the encoder holds.
inline constexpr std::size_t kFrameQueueCapacity = 4096;

}  // namespace kivo_recording
