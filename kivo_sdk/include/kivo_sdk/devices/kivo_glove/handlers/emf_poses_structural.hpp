// emf_poses_structural: the poses of emf_poses moved from the coil centres
// to the structural origins of the spatial calibration. Log target
// "kivo_sdk::devices::kivo_glove::handlers::emf_poses_structural".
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
#include "kivo_sdk/devices/kivo_glove/handlers/loop.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/resource_table/resource_table.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::emf_poses_structural {

inline constexpr std::string_view kTarget = log_target::kGloveEmfPosesStructuralTarget;
inline constexpr std::size_t kOutputCapacity = 16;
inline constexpr std::size_t kFingers = 5;

// Lags are logged only (no lag topic).
inline constexpr LoopTexts kTexts{kTarget, "", "emf_poses_structural: failed to deserialize EmfPoseArray: {}",
                                  "emf_poses_structural handler lagged {} messages",
                                  "emf_poses_structural handler: source closed"};

// Per finger the spatial entry of its receiver, when the calibration has one.
using Entries = std::array<std::optional<kivo_core::schemas::EmfSpatialRuntime>, kFingers>;

// The frame with each valid pose of the first five that has an entry moved
// by its centre offsets; everything else copied.
kivo_core::schemas::EmfPoseArray shift_to_structural(const kivo_core::schemas::EmfPoseArray& in, const Entries& entries,
                                                     Handedness side);

// The handler: refused `DependencyNotMet` unless the spatial calibration is
// usable.
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime);

kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         Entries entries, Handedness side, std::string sn);

}  // namespace kivo_sdk::devices::kivo_glove::handlers::emf_poses_structural
