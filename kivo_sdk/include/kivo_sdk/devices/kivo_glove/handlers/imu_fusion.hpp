// imu_data/<part>: the glove's raw IMU samples (imu_raw/<part>) with the
// orientation of a complementary filter filled in. One task and one filter
// per subscribed part. Log target
// "kivo_sdk::devices::kivo_glove::handlers::imu_fusion".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/algorithms/imu_fusion.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/dependency_values.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/loop.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::imu_fusion {

inline constexpr std::string_view kTarget = log_target::kGloveImuFusionTarget;
inline constexpr double kAlpha = 0.98;
inline constexpr std::size_t kOutputCapacity = 16;

inline constexpr LoopTexts kTexts{kTarget, "imu_data", "imu_data handler: failed to deserialize ImuData: {}",
                                  "imu_data handler: lagged {} messages", "imu_data handler: source closed"};

// The sample with the filter's orientation and orientation_covariance[0] = 0;
// everything else as received.
kivo_core::schemas::ImuData fuse(algorithms::ImuComplementaryFilter& filter, const kivo_core::schemas::ImuData& in);

// The handler of imu_data/<part>: a filter with alpha 0.98, the output
// channel and the task. Never fails.
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime);

}  // namespace kivo_sdk::devices::kivo_glove::handlers::imu_fusion
