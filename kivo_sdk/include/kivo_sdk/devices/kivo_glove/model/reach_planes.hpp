// The EMF pose handler's finger reachability planes from the glove's hand
// model (the offline resolution without an explicit path). A model that
// cannot be used disables only the planes: the failure is logged as a
// warning and nothing is returned.
#pragma once

#include <optional>

#include "kivo_sdk/algorithms/reachability.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove::model {

std::optional<algorithms::ReachPlanes> load_reach_planes(params::SdkParamStore& store, Handedness side);

}  // namespace kivo_sdk::devices::kivo_glove::model
