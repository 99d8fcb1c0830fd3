// What a calibration run's recording is asked for: the run's user, device
// and hand, where it goes, the clock it reads and the device whose transform
// contributions it captures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/calibration_recording/names.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/hub/subscription.hpp"

namespace kivo_sdk::calibration_recording {

using kivo_core::schemas::EmfPoseArray;
using kivo_core::schemas::FrameTransforms;

// The device whose transform contributions a run captures.
class TransformTarget {
 public:
  virtual ~TransformTarget() = default;
  virtual std::string serial_number() const = 0;
  // The device's own contribution to the global topic "tf" or "tf_static".
  virtual kivo::Result<hub::Subscription<FrameTransforms>, SdkError> subscribe(std::string_view topic) const = 0;
};

// A connected device's contributions, through its hub.
std::shared_ptr<const TransformTarget> device_transform_target(device::KivoDevice::Ptr device);

struct CalibrationRecordingRequest {
  std::string sdk_user_id;
  std::string device_sn;
  std::string topic_device;  // slashes around it are removed
  std::string handedness;    // exactly "left" or "right"
  std::shared_ptr<const TransformTarget> target_device;
  std::optional<std::filesystem::path> root_dir;
  std::string source;  // recording_source_text of the run
  std::uint8_t device_type = 0;
  // Wall-clock time of log times and text times; the system clock when null.
  std::shared_ptr<const WallClock> clock;
};

}  // namespace kivo_sdk::calibration_recording
