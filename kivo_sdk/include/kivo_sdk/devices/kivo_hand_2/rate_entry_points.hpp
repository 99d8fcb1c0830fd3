// The second-generation hand's topics that accept a stream rate, each with
// the device stream whose rate it changes: the fingertip and IMU streams
// themselves, and the joint topics through the realtime stream.
#pragma once

#include "kivo_sdk/hub/rate_control.hpp"

namespace kivo_sdk::devices::kivo_hand_2 {

hub::RateEntryPoints hand2_rate_entry_points();

}  // namespace kivo_sdk::devices::kivo_hand_2
