// One entry of the first-generation hand's resource table, from which the SDK
// builds that device's capability map. A table numbers its entries with one
// counter that starts at 1.
#pragma once

#include <cstdint>
#include <string_view>

#include "kivo_client/capability/docs.hpp"

namespace kivo_sdk::devices::kivo_hand {

// The entry with the counter's current value as resource id, priority 2, not
// internal; the counter then moves on by 1. Access bits: 1 get, 2 set,
// 4 subscribe, 8 publish.
kivo_client::ZenohResourceInfo resource_entry(std::uint16_t& counter, std::string_view path, std::uint16_t schema_id,
                                              std::uint8_t access);

}  // namespace kivo_sdk::devices::kivo_hand
