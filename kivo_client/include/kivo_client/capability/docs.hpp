// Capability documents of a device reachable over Zenoh: the JSON summary
// answered on the device's "@capability" key, and the pages of node types and
// nodes (JSON, or the native postcard page bodies). The page records double as
// the in-memory node types and nodes of a capability map.
//
// JSON reading: every document is an object (unknown keys skipped, a key given
// twice refused with "duplicate field `<key>`", a missing required key with
// "missing field `<key>`") or an array of its field values in field order; a
// value of the wrong shape is refused with the reader's type-mismatch text,
// which names the document ("struct ZenohNodeInfo").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo_core/codec/json.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_core/result.hpp"

namespace kivo_client {

using kivo_core::codec::JsonError;

// `flag` of a summary: how the resources come when they are not in the summary itself.
inline constexpr std::uint8_t kCapabilityPagesJson = 1;
inline constexpr std::uint8_t kCapabilityPagesPostcard = 2;

// One resource of the summary form. Written with all ten keys, json_schema as
// null when absent; on input the key "encoding" stands for serde_format.
struct ZenohCapabilityEntry {
  std::string path;  // required
  std::uint16_t schema_id = 0;
  bool can_get = false;
  bool can_set = false;
  bool can_sub = false;
  bool can_pub = false;
  bool can_exec = false;
  bool internal = false;
  std::string serde_format;  // data-format text
  std::optional<nlohmann::json> json_schema;

  bool operator==(const ZenohCapabilityEntry&) const = default;
};

// One node of the summary form.
struct ZenohNodeEntry {
  std::string path;  // required
  bool operator==(const ZenohNodeEntry&) const = default;
};

// The summary. uptime_s and flag are left out when absent, resources and nodes when empty.
struct ZenohCapabilityResponse {
  std::uint16_t device_id = 0;
  std::string firmware_version;
  std::string serial_number;
  std::optional<std::uint64_t> uptime_s;
  std::optional<std::uint8_t> flag;  // absent: summary form; kCapabilityPages*: paged
  std::vector<ZenohCapabilityEntry> resources;
  std::vector<ZenohNodeEntry> nodes;

  bool operator==(const ZenohCapabilityResponse&) const = default;
};

struct ZenohResourceInfo {
  std::uint16_t resource_id = 0;  // required
  std::string path;               // required; relative to the node
  std::uint8_t access = 0;
  std::uint16_t schema_id = 0;
  std::uint8_t default_priority = 2;
  bool internal = false;

  bool operator==(const ZenohResourceInfo&) const = default;
};

struct ZenohNodeTypeEntry {
  std::uint8_t type_id = 0;  // required
  std::vector<ZenohResourceInfo> resources;

  bool operator==(const ZenohNodeTypeEntry&) const = default;
};

struct ZenohNodeTypePage {
  std::uint8_t current_index = 0;
  std::uint8_t total_count = 0;
  std::vector<ZenohNodeTypeEntry> node_types;

  bool operator==(const ZenohNodeTypePage&) const = default;
};

struct ZenohNodeInfo {
  std::uint16_t node_id = 0;  // required
  std::uint8_t type_id = 0;   // required
  std::string path;           // required

  bool operator==(const ZenohNodeInfo&) const = default;
};

struct ZenohNodeListPage {
  std::uint8_t current_index = 0;
  std::uint8_t total_count = 0;
  std::vector<ZenohNodeInfo> nodes;

  bool operator==(const ZenohNodeListPage&) const = default;
};

// Compact JSON text of each document.
std::string to_json(const ZenohCapabilityResponse& v);
std::string to_json(const ZenohCapabilityEntry& v);
std::string to_json(const ZenohNodeEntry& v);
std::string to_json(const ZenohNodeTypePage& v);
std::string to_json(const ZenohNodeTypeEntry& v);
std::string to_json(const ZenohResourceInfo& v);
std::string to_json(const ZenohNodeListPage& v);
std::string to_json(const ZenohNodeInfo& v);

// Reads one document from a whole JSON text. Defined for the eight document types above.
template <class T>
kivo::Result<T, JsonError> from_json(std::string_view text);
template <class T>
kivo::Result<T, JsonError> from_json(std::span<const std::uint8_t> bytes) {
  return from_json<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The in-memory forms of the postcard pages: paths become owned texts,
// priorities their indexes 0 to 4.
ZenohNodeTypePage node_type_page_from_body(const kivo_core::proto::NodeTypeRespBody& body);
ZenohNodeListPage node_list_page_from_body(const kivo_core::proto::NodeListRespBody& body);

// The node types of a page as a capability map takes them: every default
// priority of 5 or more reads as 2 (the normal priority).
std::vector<ZenohNodeTypeEntry> take_node_types(ZenohNodeTypePage page);

}  // namespace kivo_client
