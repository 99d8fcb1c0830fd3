// tactile_zones_cache (internal): the glove's tactile_zones frames passed on
// when their six zone arrays have the sizes of the 24 x 31 layout (308, 50,
// 45, 60, 54, 55), each also kept in the glove's zones history (the last 64)
// for tactile_point_cloud. A legacy 768 layout or any other sizes is refused,
// logged once per change of the glove's length class, and empties the
// glove's history. Log target
// "kivo_sdk::devices::kivo_glove::handlers::tactile_zones_cache".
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

namespace kivo_sdk::devices::kivo_glove::handlers::tactile_zones_cache {

inline constexpr std::string_view kTarget = log_target::kGloveTactileZonesCacheTarget;
inline constexpr std::size_t kOutputCapacity = 16;
inline constexpr std::array<std::size_t, 6> kZoneSizes{308, 50, 45, 60, 54, 55};
inline constexpr std::array<std::size_t, 6> kLegacyZoneSizes{308, 60, 54, 60, 54, 55};

inline constexpr LoopTexts kTexts{
    kTarget, "tactile_zones_cache", "tactile_zones_cache: failed to deserialize TactileZones: {}",
    "tactile_zones_cache handler lagged {} messages", "tactile_zones_cache handler: source closed"};

// The frame to pass on for the glove `sn`, or nothing for refused sizes.
std::optional<kivo_core::schemas::TactileZones> on_zones(std::string_view sn,
                                                         const kivo_core::schemas::TactileZones& z);

// The handler of tactile_zones_cache (primary input: tactile_zones). Never fails.
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime);

kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         std::string sn);

}  // namespace kivo_sdk::devices::kivo_glove::handlers::tactile_zones_cache
