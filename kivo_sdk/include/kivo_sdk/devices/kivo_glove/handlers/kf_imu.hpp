// kf_imu/<part>: the glove's raw IMU samples (imu_raw/<part>) republished
// unchanged while they drive the shared online joint filters: a finger's
// samples step its filter, the palm's feed the palm attitude of all five.
// Every stream is decimated to 5 of 8 messages (800 Hz in, 500 steps per
// second). Log target "kivo_sdk::devices::kivo_glove::handlers::kf_imu".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/devices/kivo_glove/model/kf_shared.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/resource_table/resource_table.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::kf_imu {

inline constexpr std::string_view kTarget = log_target::kGloveKfImuTarget;
inline constexpr std::size_t kOutputCapacity = 16;
inline constexpr std::array<std::string_view, 5> kFingers{"thumb", "index", "middle", "ring", "pinky"};

// 5 of every 8 calls are due.
class Decimator {
 public:
  bool due() noexcept {
    acc_ += 0.625;
    if (acc_ < 1.0) return false;
    acc_ -= 1.0;
    return true;
  }

 private:
  double acc_ = 0;
};

// The moving average of the step time and the step rate, reported every
// kReportEvery steps.
class StepHealth {
 public:
  static constexpr std::uint64_t kReportEvery = 2500;
  explicit StepHealth(std::chrono::steady_clock::time_point start) noexcept : window_start_(start) {}
  // Adds one step of `us` microseconds ending at `now`; logs the health line when due.
  void add(std::string_view finger, double us, std::chrono::steady_clock::time_point now);
  double ema_us() const noexcept { return ema_; }
  std::uint64_t total() const noexcept { return total_; }

 private:
  double ema_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t window_steps_ = 0;
  std::chrono::steady_clock::time_point window_start_;
};

// The handler of kf_imu/<finger> and of kf_imu/palm. Never fail.
resource_table::VirtualResourceHandler finger_handler(std::string finger);
resource_table::VirtualResourceHandler palm_handler();

kivo::rt::Task<void> run_finger(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                                std::string finger, std::shared_ptr<model::KfSharedState> state);
kivo::rt::Task<void> run_palm(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                              std::array<std::shared_ptr<model::KfSharedState>, 5> fingers);

}  // namespace kivo_sdk::devices::kivo_glove::handlers::kf_imu
