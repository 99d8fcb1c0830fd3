// Where the calibration takes its EMF frames from: the glove's emf_poses
// subscription, or a test's scripted frames. A wait for the next frame is a
// future that select can race against cancellation and the pose deadline;
// dropping it unfinished consumes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/detail/wake.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/hub/subscription.hpp"

namespace kivo_sdk::execute::calibrate {

using kivo_core::schemas::EmfPoseArray;

class EmfFrameSource {
 public:
  using Received = kivo::Result<EmfPoseArray, SdkError>;

  class Wait {
   public:
    virtual ~Wait() = default;
    virtual std::optional<Received> poll(kivo::rt::Context& cx) = 0;
  };

  // The future of one frame: the frame, or StreamClosed / Disconnected when
  // the stream has ended, or another stream error.
  class Next {
   public:
    using Output = Received;
    explicit Next(std::unique_ptr<Wait> wait) : wait_(std::move(wait)) {}
    std::optional<Output> poll(kivo::rt::Context& cx) { return wait_->poll(cx); }

   private:
    std::unique_ptr<Wait> wait_;
  };

  virtual ~EmfFrameSource() = default;
  // Borrows the source until the future is done or dropped.
  virtual Next next() = 0;
  // The rate of the stream behind the frames, in Hz; 0 asks for the full rate.
  virtual kivo::Result<std::uint16_t, SdkError> set_rate(std::uint16_t hz) = 0;
};

// The frames of a hub subscription, decoded by its data format.
class SubscriptionEmfSource final : public EmfFrameSource {
 public:
  explicit SubscriptionEmfSource(hub::Subscription<EmfPoseArray> sub)
      : format_(sub.data_format()), raw_(std::move(sub).into_raw()) {}
  Next next() override;
  kivo::Result<std::uint16_t, SdkError> set_rate(std::uint16_t hz) override { return raw_.set_rate(hz); }

 private:
  std::uint8_t format_;
  hub::RawSubscription raw_;
};

}  // namespace kivo_sdk::execute::calibrate
