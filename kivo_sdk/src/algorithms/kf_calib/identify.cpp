/*
 * Runs the estimators a job's target calls for, either the palm fit on four finger streams or the
 * finger fit followed by the receiver fit, and returns the first error met.
 */
#include "kivo_sdk/algorithms/kf_calib/identify.hpp"

namespace kivo_sdk::algorithms::kf_calib {

kivo::Result<MountIdentification, IdentificationError> identify_imu_mount(const IdentificationJob& job) {
  using kivo::err;
  if (job.target == MountTarget::Palm) {
    // Index to pinky; the thumb's receiver does not ride on a planted tip.
    std::vector<std::vector<EmfPoseSample>> tips(4);
    // A missing stream leaves its slot empty, which identify_palm_mount rejects as an empty first
    // stream or a length mismatch.
    for (std::size_t f = 1; f <= 4 && f < job.emf.size(); ++f) tips[f - 1] = job.emf[f];
    auto palm = identify_palm_mount(tips, job.imu);
    if (!palm) return err(std::move(palm).error());
    return MountIdentification(std::move(palm).value());
  }
  const auto finger = static_cast<std::size_t>(job.target);
  auto mount = identify_finger_mount(job.imu, job.grav_up_sign, job.rho);
  if (!mount) return err(std::move(mount).error());
  // An absent stream becomes an empty span, which identify_rx_mount reports.
  const std::span<const EmfPoseSample> emf =
      finger < job.emf.size() ? std::span<const EmfPoseSample>(job.emf[finger]) : std::span<const EmfPoseSample>();
  auto rx = identify_rx_mount(emf, job.imu);
  if (!rx) return err(std::move(rx).error());
  return MountIdentification(FingerIdentification{std::move(mount).value(), std::move(rx).value()});
}

}  // namespace kivo_sdk::algorithms::kf_calib
