// The transform target of a connected device: its contributions to the
// global transform topics, through its hub.
#include "kivo_sdk/calibration_recording/request.hpp"

#include "kivo_core/codec/data_format.hpp"
#include "kivo_sdk/hub/hub.hpp"

namespace kivo_sdk::calibration_recording {
namespace {

// Lets a recording read one connected device's own share of a transform topic through that
// device's hub. It holds the device pointer for as long as the target exists.
class DeviceTarget final : public TransformTarget {
 public:
  explicit DeviceTarget(device::KivoDevice::Ptr d) : device_(std::move(d)) {}
  // The recording compares this with the serial number in its request before it subscribes.
  std::string serial_number() const override { return device_->serial_number(); }
  kivo::Result<hub::Subscription<FrameTransforms>, SdkError> subscribe(std::string_view topic) const override {
    const auto& hub = device_->hub();
    // Asks for this serial number's contribution only, and names the expected schema and type. A
    // failure returns from here as the SdkError.
    auto parts = KIVO_TRY(hub->subscribe_contribution(device_->serial_number(), topic, device_->client(),
                                                      kivo_core::schema_id_of<FrameTransforms>,
                                                      kivo_core::codec::full_type_name<FrameTransforms>()));
    // Wraps the untyped parts as a FrameTransforms subscription, labelled with the topic and
    // serial number.
    return hub::Subscription<FrameTransforms>::from_parts(std::move(parts), std::string(topic),
                                                          device_->serial_number(), hub, 0);
  }

 private:
  device::KivoDevice::Ptr device_;
};

}  // namespace

std::shared_ptr<const TransformTarget> device_transform_target(device::KivoDevice::Ptr device) {
  return std::make_shared<DeviceTarget>(std::move(device));
}

}  // namespace kivo_sdk::calibration_recording
