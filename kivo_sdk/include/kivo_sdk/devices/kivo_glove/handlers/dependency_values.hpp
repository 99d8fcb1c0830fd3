// The hand-side entry of the values a glove handler is given at
// subscription.
#pragma once

#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"
#include "kivo_sdk/resource_table/resource_table.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {

// The `hand_side` entry: its bytes, or nothing when it is absent.
model::HandSideEntry hand_side_entry(const resource_table::DependencyValues& values);

}  // namespace kivo_sdk::devices::kivo_glove::handlers
