// How far a calibration run's recording lets its queues fill, and how long
// the executor's side waits for a reply of its worker.
#pragma once

#include <chrono>
#include <cstddef>

namespace kivo_sdk::calibration_recording {

inline constexpr std::size_t kFrameQueueCapacity = 4096;
inline constexpr std::size_t kControlQueueCapacity = 64;
inline constexpr std::chrono::milliseconds kReplyTimeout{5000};

}  // namespace kivo_sdk::calibration_recording
