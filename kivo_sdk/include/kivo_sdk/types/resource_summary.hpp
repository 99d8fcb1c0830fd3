// How the device handle and the subscription hub describe a device's
// resources and topics to their users.
#pragma once

#include <cstdint>
#include <string>

namespace kivo_sdk {

// One resource, real (copied from its capability entry) or virtual (built by
// the subscription hub, data format 0).
struct ResourceSummary {
  std::string path;
  std::uint16_t schema_id = 0;  // 0: undeclared
  bool can_get = false;
  bool can_set = false;
  bool can_sub = false;
  bool can_pub = false;
  bool can_exec = false;
  std::uint8_t data_format = 0;  // 0 postcard, 1 JSON, 2 little-endian layout
  bool operator==(const ResourceSummary&) const = default;
};

// One entry of a device's topic list.
struct TopicSummary {
  std::string path;
  std::uint16_t schema_id = 0;
  bool subscribable = false;
  bool publishable = false;
  bool global = false;  // served under the pseudo device "__global__"
  std::uint8_t data_format = 0;
  bool operator==(const TopicSummary&) const = default;
};

}  // namespace kivo_sdk
