// The two streams of one calibration attempt, the target's IMU and the
// glove's EMF poses, merged into one unbounded queue by two forwarder tasks.
// The forwarders end with their subscription, when the queue's receiver is
// gone, or when the attempt's stop handle fires (on its destruction).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/executors/calibrate_imu_mount/identification.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount {

inline constexpr std::string_view kEmfTopic = "emf_poses";

using ImuMountStepStream = std::variant<ImuMountSample, kivo_core::schemas::EmfPoseArray>;

// Fires its token once, when stopped or destroyed.
class StopHandle {
 public:
  StopHandle() = default;
  explicit StopHandle(kivo::rt::CancellationToken token) : token_(std::move(token)), armed_(true) {}
  StopHandle(StopHandle&& o) noexcept : token_(o.token_), armed_(std::exchange(o.armed_, false)) {}
  StopHandle& operator=(StopHandle&& o) noexcept {
    if (this != &o) {
      stop();
      token_ = o.token_;
      armed_ = std::exchange(o.armed_, false);
    }
    return *this;
  }
  StopHandle(const StopHandle&) = delete;
  StopHandle& operator=(const StopHandle&) = delete;
  ~StopHandle() { stop(); }

  void stop() {
    if (armed_) token_.cancel();
    armed_ = false;
  }

 private:
  kivo::rt::CancellationToken token_;
  bool armed_ = false;
};

struct StepStreams {
  kivo::rt::mpsc::Receiver<ImuMountStepStream> items;
  StopHandle stop;
};

// The sample of an IMU message: t = timestamp_us * 1e-6, angular velocity,
// linear acceleration; none when any of them is not finite.
std::optional<ImuMountSample> imu_sample_of(const kivo_core::schemas::ImuData& msg);

// Subscribes `imu_topic` and "emf_poses" on `device` and starts their
// forwarders on the calling task's runtime. The error is the message of the
// failed subscription: "subscribe '{topic}': {error}".
kivo::Result<StepStreams, std::string> subscribe_step_streams(const device::KivoDevice& device,
                                                              std::string_view imu_topic);

}  // namespace kivo_sdk::executors::calibrate_imu_mount
