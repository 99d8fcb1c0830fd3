// Cutting an IMU recording into rests and motion phases: the gyro bias from
// the still samples, the bias-corrected speed, the rests of at least 1.2 s and
// the spans between their midpoints that hold enough fast motion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo_sdk/algorithms/kf_calib/blocks.hpp"
#include "kivo_sdk/algorithms/kf_calib/samples.hpp"

namespace kivo_sdk::algorithms::kf_calib {

inline constexpr double kMinRestSeconds = 1.2;
inline constexpr double kRestSpeed = 0.12;   // rad/s, smoothed
inline constexpr double kMotionSpeed = 0.6;  // rad/s
inline constexpr double kMinPhaseSweepDeg = 30.0;

// Sample ranges [start, end).
struct RestSegment {
  std::size_t start = 0, end = 0;
  bool operator==(const RestSegment&) const = default;
};
struct MotionPhase {
  std::size_t start = 0, end = 0;
  double sweep_deg = 0;
};

struct MotionSegmentation {
  double dt = 0;  // median sample interval
  Vec3 bias = Vec3::Zero();
  std::vector<Vec3> gyro;     // bias-corrected
  std::vector<double> speed;  // |corrected gyro|
  std::vector<std::uint8_t> rest;
  std::vector<RestSegment> rests;
  std::vector<MotionPhase> phases;
};

// Any number of samples; fewer than two give dt NaN and no phases.
MotionSegmentation segment_motion_phases(std::span<const ImuSample> imu);

// Progress figures of a recording in progress.
struct ImuRecordingSummary {
  std::vector<MotionPhase> phases;
  double total_sweep_deg = 0;  // samples faster than 0.6 rad/s
  double trailing_rest_s = 0;
  double last_t = 0;
};
// Fewer than two samples give the empty summary.
ImuRecordingSummary summarize_imu_recording(std::span<const ImuSample> imu);

}  // namespace kivo_sdk::algorithms::kf_calib
