// One step of the IMU-mount calibration: a finger's R_dh and R_rx, or the
// palm's rotation to the EMF frame, from the step's recorded streams. Pure
// and stateless; any thread may call it.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/algorithms/kf_calib/emf_mount.hpp"
#include "kivo_sdk/algorithms/kf_calib/finger_mount.hpp"
#include "kivo_sdk/algorithms/kf_calib/identification_error.hpp"
#include "kivo_sdk/algorithms/kf_calib/motion_phases.hpp"
#include "kivo_sdk/algorithms/kf_calib/samples.hpp"

namespace kivo_sdk::algorithms::kf_calib {

// Fingers by their index 0..4, then the palm.
enum class MountTarget : std::uint8_t { Thumb = 0, Index, Middle, Ring, Pinky, Palm };

struct IdentificationJob {
  MountTarget target = MountTarget::Palm;
  std::span<const ImuSample> imu;                   // the target's IMU
  std::span<const std::vector<EmfPoseSample>> emf;  // receiver streams, finger order
  double grav_up_sign = 1.0;
  double rho = 0.4;
};

struct FingerIdentification {
  FingerMountResult mount;
  RxMountResult rx;
};
using MountIdentification = std::variant<FingerIdentification, PalmMountResult>;

// A finger needs both its IMU mount and its receiver mount; a stream the job
// does not list counts as empty.
kivo::Result<MountIdentification, IdentificationError> identify_imu_mount(const IdentificationJob& job);

}  // namespace kivo_sdk::algorithms::kf_calib
