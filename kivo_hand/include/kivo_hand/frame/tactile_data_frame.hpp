// One pressure frame of the tactile glove as its consumers receive it: the
// 768 pressures (24 rows of 32), the frame's sequence number and time, and
// the handedness byte. The wire form and its codec are tactile_frame.hpp's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kivo_hand {

inline constexpr std::size_t kTactilePressureCount = 768;  // 24 rows of 32

struct TactileDataFrame {
  std::array<float, kTactilePressureCount> pressures{};
  std::uint32_t sequence = 0;
  std::uint32_t timestamp_ms = 0;
  std::uint8_t handedness = 0;
};

}  // namespace kivo_hand
