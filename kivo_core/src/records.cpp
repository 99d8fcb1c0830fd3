/*
 * Supplies the neutral pose and a lookup of calibration channels by id.
 */
#include "kivo_core/schemas/records.hpp"

namespace kivo_core::schemas {

Pose Pose::identity() noexcept {
  Pose p;
  // An all-zero quaternion is no rotation; w = 1 makes it the identity.
  p.orientation.w = 1.0f;
  return p;
}

Pose default_pose() { return Pose::identity(); }

// The first match wins. The pointer refers to the caller's channels and is null when none matches.
const EmfSpatialChannel* EmfSpatialCalibrationData::channel_by_rx_id(std::span<const EmfSpatialChannel> channels,
                                                                     u8 rx_id) noexcept {
  for (const auto& c : channels) {
    if (c.rx_id == rx_id) return &c;
  }
  return nullptr;
}

}  // namespace kivo_core::schemas
