// The hand-side entry of a glove handler's subscription values.
#include "kivo_sdk/devices/kivo_glove/handlers/dependency_values.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace kivo_sdk::devices::kivo_glove::handlers {

model::HandSideEntry hand_side_entry(const resource_table::DependencyValues& values) {
  const auto it = values.find("hand_side");
  if (it == values.end()) return std::nullopt;
  return std::span<const std::uint8_t>(it->second);
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers
