// The values a glove handler is given at subscription, by dependency path:
// the postcard bytes of a device value read once, or an SDK parameter's value
// (empty when it is unset). Streams never appear here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kivo_sdk/devices/kivo_glove/hand_side.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {

using DependencyValueMap = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// The `hand_side` entry: its bytes, or nothing when it is absent.
inline shared::HandSideEntry hand_side_entry(const DependencyValueMap& values) {
  const auto it = values.find("hand_side");
  if (it == values.end()) return std::nullopt;
  return std::span<const std::uint8_t>(it->second);
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers
