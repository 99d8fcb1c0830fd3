// The hand-side entry of the values a glove handler is given at
// subscription.
#pragma once

#include <cstdint>
#include <span>

#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"
#include "kivo_sdk/resource_table/resource_table.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {

// The `hand_side` entry: its bytes, or nothing when it is absent.
inline model::HandSideEntry hand_side_entry(const resource_table::DependencyValues& values) {
  const auto it = values.find("hand_side");
  if (it == values.end()) return std::nullopt;
  return std::span<const std::uint8_t>(it->second);
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers
