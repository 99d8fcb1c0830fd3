// The glove's topics that accept a stream rate, each with the device stream
// whose rate it changes: the EMF poses through the raw EMF stream, and the
// raw IMU and tactile streams themselves.
#pragma once

#include "kivo_sdk/hub/rate_control.hpp"

namespace kivo_sdk::devices::kivo_glove {

hub::RateEntryPoints glove_rate_entry_points();

}  // namespace kivo_sdk::devices::kivo_glove
