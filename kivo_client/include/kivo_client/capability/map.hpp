// The capability map of one device: every reachable resource path with its
// ids, schema, access rights and data format, the node types and nodes it was
// built from, and two caches the client device fills on first use (rate
// capabilities, hardware information). Also the builders of the map (from
// native node-type and node pages, or from a Zenoh capability summary), the
// merge of a summary's reply pages and the data-format text parser.
// Log target "kivo_client::capability".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_client/capability/docs.hpp"
#include "kivo_client/capability/entry.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_zenoh/bytes.hpp"

namespace kivo_client {

using kivo_core::schemas::RateCapabilities;
using kivo_core::schemas::RateCapability;

// Cached "hw_version" and "handedness" answers; each part is absent when the
// device has no such resource.
struct HardwareInfo {
  std::optional<std::array<std::uint8_t, 3>> hw_version;
  std::optional<std::uint8_t> handedness;

  bool operator==(const HardwareInfo&) const = default;
};

struct CapabilityMap {
  std::vector<CapabilityEntry> resources;             // in build order; lookups take the first match
  std::optional<RateCapabilities> rate_capabilities;  // unset until first read
  std::map<std::uint8_t, ZenohNodeTypeEntry> node_types;
  std::map<std::uint16_t, ZenohNodeInfo> nodes;
  std::map<std::string, std::uint16_t, std::less<>> path_index;  // full path -> resource id (last wins)
  std::optional<HardwareInfo> hardware_info;                     // unset until fetched

  // The first entry whose path equals `path` exactly; the path index is not used.
  const CapabilityEntry* find(std::string_view path) const noexcept;

  void set_rate_capabilities(RateCapabilities caps) { rate_capabilities = std::move(caps); }

  bool operator==(const CapabilityMap&) const = default;
};

}  // namespace kivo_client

namespace kivo_client::capability {

// Schema id of JointCommand, and of the byte-vector payload it is sent as.
inline constexpr std::uint16_t kJointCommandSchemaId = 0x013A;
inline constexpr std::uint16_t kByteVectorSchemaId = 0x0011;

// The data format named by `text`, compared after Unicode lower-casing:
// "json", "le_bytes", "postcard" or "" (postcard); anything else warns
// "Unknown data format '{}', defaulting to Postcard" and gives Postcard.
DataFormat parse_data_format(std::string_view text);

// The schema id and data format a Zenoh device's resource is used with: the
// path "joint_command" with the byte-vector schema becomes JointCommand in
// little-endian bytes; otherwise the schema id stays and the format is parsed.
std::pair<std::uint16_t, DataFormat> resolve_schema_and_format(std::string_view path, std::uint16_t schema_id,
                                                               std::string_view format);

// Builds the map from node types and nodes: node types with one type id are
// merged (a repeated resource id in a later entry is dropped), then every
// node contributes one entry per resource of its type at "<node>/<resource>"
// (leading slashes stripped). Path collisions warn; both entries are kept.
CapabilityMap build_capability_map(std::vector<ZenohNodeTypeEntry> node_types, std::vector<ZenohNodeInfo> nodes);

// Builds the map from a Zenoh summary: nodes and resources numbered from 1 in
// input order, a resource's node being the node of its first path segment.
CapabilityMap build_capability_map_from_summary(std::vector<ZenohCapabilityEntry> resources,
                                                std::vector<ZenohNodeEntry> nodes);

// Replaces every entry's schema id and format by resolve_schema_and_format
// with an empty format text (paged Zenoh capability).
void resolve_paged_formats(CapabilityMap& map);

// Joins the reply pages of a Zenoh capability summary: resources and nodes of
// all pages in order, the header of the first page that has one (else of the
// first page). Protocol "Failed to parse capability page: {}" for a page that
// does not parse, "Zenoh capability response had no pages" for none.
kivo::Result<ZenohCapabilityResponse, ClientError> merge_capability_pages(std::span<const kivo::zenoh::Bytes> pages);

}  // namespace kivo_client::capability
