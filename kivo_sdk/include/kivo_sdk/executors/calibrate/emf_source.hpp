// Where the calibration takes its EMF frames from: the glove's emf_poses
// subscription, or a test's scripted frames. A wait for the next frame is a
// future that select can race against cancellation and the pose deadline;
// dropping it unfinished consumes nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/device/subscription.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/hub/message_source.hpp"
#include "kivo_sdk/hub/subscription.hpp"

namespace kivo_sdk::executors::calibrate {

using kivo_core::schemas::EmfPoseArray;

class EmfFrameSource : public hub::MessageSource<EmfPoseArray> {
 public:
  ~EmfFrameSource() override;
  // The rate of the stream behind the frames, in Hz; 0 asks for the full rate.
  virtual kivo::Result<std::uint16_t, SdkError> set_rate(std::uint16_t hz) = 0;
};

// The frames of a hub subscription, decoded by its data format. The rate of
// emf_poses is the rate of the glove's emf_raw_data stream, which the hub
// changes only while that stream is subscribed: `raw` holds it for as long
// as the frames are read, whether or not emf_poses itself stands on it.
class SubscriptionEmfSource final : public EmfFrameSource {
 public:
  explicit SubscriptionEmfSource(hub::Subscription<EmfPoseArray> sub,
                                 std::optional<device::UntypedSubscription> raw = std::nullopt);
  Next next() override { return frames_.next(); }
  kivo::Result<std::uint16_t, SdkError> set_rate(std::uint16_t hz) override { return frames_.set_rate(hz); }

 private:
  hub::SubscriptionSource<EmfPoseArray> frames_;
  std::optional<device::UntypedSubscription> raw_;
};

}  // namespace kivo_sdk::executors::calibrate
