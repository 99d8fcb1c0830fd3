// tf_static: the fixed frames of the glove's hand model under the wrist (the
// EMF transmitter, the palm IMU), published at once and then once per
// period. The wrist-to-transmitter transform follows the hand model: when the
// parameter store's hand-model generation moves on, the model is read again
// at the next tick (a model that fails is tried once per generation). Log
// target "kivo_sdk::devices::kivo_glove::handlers::tf_static".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/algorithms/hand_chain.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/dependency_values.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::tf_static {

inline constexpr std::string_view kTarget = log_target::kGloveTfStaticTarget;
inline constexpr std::size_t kOutputCapacity = 4;
inline constexpr std::chrono::milliseconds kPeriod{1000};

// The task's state: frame names, the transform and the generation it came
// from.
class StaticFrames {
 public:
  // Reads the side's hand model; its error when the model is not a URDF.
  static kivo::Result<StaticFrames, SdkError> build(params::SdkParamStore::Ptr store, Handedness side,
                                                    std::string transmitter, std::string palm_imu);

  // Reads the hand model again when the store's generation moved on and is
  // not the one that failed last.
  void reload_if_changed();
  // The two transforms stamped `timestamp_us`: wrist to transmitter, then
  // wrist to palm IMU (the same translation, a fixed rotation per side).
  kivo_core::schemas::FrameTransforms message(std::uint64_t timestamp_us) const;

  std::uint64_t generation() const noexcept { return generation_; }
  const std::string& device_sn() const noexcept { return store_->device_sn(); }

 private:
  StaticFrames(params::SdkParamStore::Ptr store, Handedness side, std::string transmitter, std::string palm_imu,
               algorithms::Pose wrist_to_tx, std::uint64_t generation);

  params::SdkParamStore::Ptr store_;
  Handedness side_;
  std::string transmitter_;
  std::string palm_imu_;
  algorithms::Pose wrist_to_tx_;
  std::uint64_t generation_;
  std::optional<std::uint64_t> failed_generation_;
};

// Microseconds since the Unix epoch; 0 before it.
std::uint64_t wall_clock_us();

// The handler of tf_static: side and the two frame names from hand_side, the
// hand model of the side; fails when that model cannot be read.
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime);

// Ticks at once and then every `period`; ends at the first tick that finds no
// receiver of `output` (or whose send finds none).
kivo::rt::Task<void> run(kivo_client::stream::StreamSender output, StaticFrames frames,
                         std::chrono::milliseconds period = kPeriod);

}  // namespace kivo_sdk::devices::kivo_glove::handlers::tf_static
