// Opening a raw subscription (the work of kivo_sub_open, shared with the
// typed subscribe functions).
#pragma once

#include <cstdint>

#include "kivo_sdk_c.h"

namespace kivo_sdk_c {

// With a device: a public real or virtual topic of the device is subscribed
// through the device handle; an internal one is refused with -3; any other
// path is looked up among the global topics. Without a device: only global
// topics. Messages name kivo_sub_open.
std::int32_t open_subscription(const KivoDevice* dev, const char* topic, KivoSubCallback cb, void* user_data,
                               KivoSubscription** out_sub);

}  // namespace kivo_sdk_c
