// The capability a bridge serves for a natively connected device: the JSON
// snapshot of the device's capability (summary form), and the paged form built
// from it (a summary announcing postcard pages, node-type pages and node pages)
// that "@capability" queries select with their "kind" and "index" parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/capability/entry.hpp"
#include "kivo_core/result.hpp"
#include "kivo_zenoh/bytes.hpp"

namespace kivo_client {

struct PagedCapability {
  kivo::zenoh::Bytes summary;                       // JSON summary with flag 2, no resources or nodes
  std::vector<kivo::zenoh::Bytes> node_type_pages;  // postcard NodeTypeRespBody, one node type each
  std::vector<kivo::zenoh::Bytes> node_pages;       // postcard NodeListRespBody, up to 16 nodes each
};

struct CapabilityPages {
  kivo::zenoh::Bytes full_summary;  // the snapshot as given
  std::optional<PagedCapability> paged;
};

// Builds the pages from a snapshot. A snapshot that is not a JSON summary gives
// the plain summary only (no paged form); limits the pages cannot carry fail
// with a text ("Cannot share this device: a path is too long.", "Bridge
// capability node type ID 256 exceeds protocol maximum 255", ...).
kivo::Result<CapabilityPages, std::string> encode_bridge_capability_pages(std::vector<std::uint8_t> snapshot);

// The answer to a capability query with this parameter text ("kind=nodes&index=1"):
// the full summary without parameters or without a paged form; otherwise the page
// of the kind ("summary", "node_types", "nodes") and index (0 when missing or not
// a number). Nothing for a missing or unknown kind or an index beyond the pages.
std::optional<kivo::zenoh::Bytes> parse_capability_query(const CapabilityPages& pages, std::string_view parameters);

// The JSON summary of a natively connected device: one entry per capability
// entry (access bits as can_* flags, serde_format "postcard", json_schema null)
// and one node per node path. `model` and `firmware_version` come from the
// device's info (0 and empty without one).
std::vector<std::uint8_t> encode_bridge_snapshot(std::span<const CapabilityEntry> entries,
                                                 std::span<const std::string> node_paths, std::uint16_t model,
                                                 std::string_view firmware_version, std::string_view serial_number);

}  // namespace kivo_client
