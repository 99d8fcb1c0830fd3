// The IMU-mount identification as the calibration executor sees it: the
// motion summary of a recording in progress and the identification of a
// finished one. The executor holds it through this interface, so that its
// tests can script both.
#pragma once

#include <memory>
#include <span>

#include "kivo_core/result.hpp"
#include "kivo_sdk/algorithms/kf_calib/identify.hpp"
#include "kivo_sdk/algorithms/kf_calib/motion_phases.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount {

namespace kf_calib = algorithms::kf_calib;

using ImuMountSample = kf_calib::ImuSample;
using EmfOrientationSample = kf_calib::EmfPoseSample;
using kf_calib::IdentificationError;
using kf_calib::IdentificationJob;
using kf_calib::MountIdentification;

class ImuMountIdentification {
 public:
  virtual ~ImuMountIdentification() = default;

  // Phases, per-phase sweeps, total sweep and trailing rest of the samples
  // so far. Cheap enough to run on the executor's task twice a second.
  virtual kf_calib::ImuRecordingSummary summarize_motion(std::span<const ImuMountSample> imu) const = 0;

  // The step's rotations and figures. Blocking and CPU-heavy: callers run it
  // on a blocking worker.
  virtual kivo::Result<MountIdentification, IdentificationError> identify_step(const IdentificationJob& job) const = 0;
};

// The glove algorithms' identification (kf_calib::summarize_imu_recording and
// kf_calib::identify_imu_mount). Keeps no state: one instance serves every
// thread.
std::shared_ptr<const ImuMountIdentification> default_imu_mount_identification();

}  // namespace kivo_sdk::executors::calibrate_imu_mount
