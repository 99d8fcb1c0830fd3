/*
 * Puts the kf_calib free functions behind the ImuMountIdentification interface, so that callers
 * hold the algorithms through a shared pointer to const and could be handed another
 * implementation.
 */
#include "kivo_sdk/executors/calibrate_imu_mount/identification.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount {
namespace {

class GloveAlgorithms final : public ImuMountIdentification {
 public:
  kf_calib::ImuRecordingSummary summarize_motion(std::span<const ImuMountSample> imu) const override {
    return kf_calib::summarize_imu_recording(imu);
  }
  kivo::Result<MountIdentification, IdentificationError> identify_step(const IdentificationJob& job) const override {
    return kf_calib::identify_imu_mount(job);
  }
};

}  // namespace

std::shared_ptr<const ImuMountIdentification> default_imu_mount_identification() {
  // Built on the first call; initialisation of a local static is thread-safe, and later callers
  // share the one stateless object.
  static const auto algorithms = std::make_shared<const GloveAlgorithms>();
  return algorithms;
}

}  // namespace kivo_sdk::executors::calibrate_imu_mount
