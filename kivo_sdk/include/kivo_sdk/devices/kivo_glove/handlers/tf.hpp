// tf: the wrist placed under the body frame "waist" from the palm IMU's
// orientation (imu_data/palm), one FrameTransforms with one transform per
// palm sample. The offset comes from the parameters
// visualization.waist_to_wrist_offset.position (metres) and .rpy (degrees),
// read on every sample. Log target
// "kivo_sdk::devices::kivo_glove::handlers::tf".
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/dependency_values.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/loop.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::tf {

inline constexpr std::string_view kTarget = log_target::kGloveTfTarget;
inline constexpr std::size_t kOutputCapacity = 16;
inline constexpr std::string_view kPositionKey = "visualization.waist_to_wrist_offset.position";
inline constexpr std::string_view kRpyKey = "visualization.waist_to_wrist_offset.rpy";

inline constexpr LoopTexts kTexts{kTarget, "tf", "tf handler: deserialize error: {}", "tf handler: lagged {} messages",
                                  "tf handler: source closed"};

// The parameter's three numbers; nothing when it is absent, not a list, or
// not exactly three numbers.
std::optional<std::array<float, 3>> three_numbers(const params::SdkParamStore& store, std::string_view key);

// Roll, pitch and yaw of a unit quaternion (x, y, z, w); pitch is ±π/2 where
// the sine's argument leaves [-1, 1].
std::array<float, 3> euler_of(const std::array<float, 4>& q);

// The transform of one palm sample.
kivo_core::schemas::FrameTransforms waist_to_wrist(const kivo_core::schemas::ImuData& palm, Handedness side,
                                                   const std::string& wrist_frame,
                                                   const std::optional<std::array<float, 3>>& position,
                                                   const std::optional<std::array<float, 3>>& rpy_deg);

// The handler of tf: side and wrist frame from hand_side. Never fails.
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime);

kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         params::SdkParamStore::Ptr store, Handedness side, std::string wrist_frame);

}  // namespace kivo_sdk::devices::kivo_glove::handlers::tf
