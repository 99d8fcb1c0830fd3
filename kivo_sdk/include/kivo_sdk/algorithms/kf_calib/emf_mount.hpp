// Mounting rotations against the EMF tracker, from angular velocities seen
// by both sides: a finger IMU against its receiver (R_rx, IMU frame to
// receiver frame), and the palm IMU against the transmitter frame while the
// fingertip receivers stay planted (palm IMU frame to EMF frame).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/algorithms/kf_calib/blocks.hpp"
#include "kivo_sdk/algorithms/kf_calib/identification_error.hpp"
#include "kivo_sdk/algorithms/kf_calib/samples.hpp"

namespace kivo_sdk::algorithms::kf_calib {

inline constexpr std::size_t kMinEmfPairs = 300;

struct RxMountResult {
  Mat3 r_rx = Mat3::Identity();
  std::size_t n_pairs = 0, n_kept = 0;
  double sig21 = 0;
  double res_p50_deg = 0, res_p90_deg = 0;
  bool collapsed_fallback = false;  // all pairs, one fit
};

struct PalmMountResult {
  Mat3 r_palm = Mat3::Identity();
  std::size_t n_pairs = 0, n_kept = 0, cons_rej = 0;
  double sig21 = 0, sig31 = 0;
  double res_p50_deg = 0, res_p90_deg = 0;
  double swept_deg = 0;
  std::array<std::size_t, 4> used_per_finger{};  // index, middle, ring, pinky
};

kivo::Result<RxMountResult, IdentificationError> identify_rx_mount(std::span<const EmfPoseSample> emf,
                                                                   std::span<const ImuSample> imu);

// `emf`: the receiver streams of index, middle, ring and pinky, frame by frame.
kivo::Result<PalmMountResult, IdentificationError> identify_palm_mount(std::span<const std::vector<EmfPoseSample>> emf,
                                                                       std::span<const ImuSample> palm_imu);

}  // namespace kivo_sdk::algorithms::kf_calib
