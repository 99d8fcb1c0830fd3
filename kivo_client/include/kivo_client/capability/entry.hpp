// One resource of a device's capability at one full path, as every lookup by
// path sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kivo_core/codec/data_format.hpp"
#include "kivo_core/status.hpp"

namespace kivo_client {

// How a resource's payload bytes are encoded: 0 postcard, 1 JSON text, 2 little-endian bytes.
using DataFormat = kivo_core::codec::DataFormat;

struct CapabilityEntry {
  std::string path;                           // full path without a leading '/'
  std::optional<nlohmann::json> json_schema;  // as sent in a Zenoh summary; absent otherwise
  std::uint16_t resource_id = 0;
  std::uint16_t node_id = 0;
  std::uint16_t schema_id = 0;
  bool internal = false;
  DataFormat data_format = DataFormat::Postcard;
  std::uint8_t default_priority = 0;
  std::uint8_t access = 0;  // bit set: 1 get, 2 set, 4 subscribe, 8 publish, 16 execute

  bool can_get() const noexcept { return (access & kivo_core::access::kGet) != 0; }
  bool can_set() const noexcept { return (access & kivo_core::access::kSet) != 0; }
  bool can_sub() const noexcept { return (access & kivo_core::access::kSubscribe) != 0; }
  bool can_pub() const noexcept { return (access & kivo_core::access::kPublish) != 0; }
  bool can_exec() const noexcept { return (access & kivo_core::access::kExecute) != 0; }

  bool operator==(const CapabilityEntry&) const = default;
};

}  // namespace kivo_client
