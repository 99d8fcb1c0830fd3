/*
 * Fills one resource record for the hand's table, drawing its id from a counter owned by the
 * caller.
 */
#include "kivo_sdk/devices/kivo_hand/resource_entry.hpp"

#include <string>

namespace kivo_sdk::devices::kivo_hand {

kivo_client::ZenohResourceInfo resource_entry(std::uint16_t& counter, std::string_view path, std::uint16_t schema_id,
                                              std::uint8_t access) {
  kivo_client::ZenohResourceInfo entry;
  entry.path = std::string(path);
  // Post-increment: the entry takes the current value and the counter moves on.
  entry.resource_id = counter++;
  entry.schema_id = schema_id;
  entry.access = access;
  entry.default_priority = 2;
  entry.internal = false;
  return entry;
}

}  // namespace kivo_sdk::devices::kivo_hand
