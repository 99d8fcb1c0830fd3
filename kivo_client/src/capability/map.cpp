/*
 * Builds a CapabilityMap, which pairs a resource list with a path-to-id index and the known nodes,
 * from two shapes of input. One builder crosses nodes with the resources of their node type and
 * leaves a provisional data format that resolve_paged_formats can settle on the finished map. The
 * other takes a flat summary, numbers nodes and resources itself and resolves formats as it goes.
 * Both store paths without leading slashes, so joins and lookups compare like with like. Responses
 * that arrive in pages are parsed and joined separately by merge_capability_pages.
 */
#include "kivo_client/capability/map.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <set>
#include <unordered_map>

#include "kivo_client/log_targets.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client {

// Linear scan that returns the first exact match, or null. The pointer aims into `resources`, so
// adding to or moving that vector can invalidate it. The argument is compared as given: "/a/b"
// does not match a stored "a/b".
const CapabilityEntry* CapabilityMap::find(std::string_view path) const noexcept {
  for (const auto& e : resources) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

}  // namespace kivo_client

namespace kivo_client::capability {

namespace {

// The result is a view into the caller's buffer and must not outlive it; "//a/b" gives "a/b" and
// "/" gives an empty view.
std::string_view strip_leading_slashes(std::string_view s) noexcept {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

// Puts exactly one slash between the parts when both are non-empty: "/a" and "/b/c" give "a/b/c".
// If either part is empty after stripping, the other is returned alone, so no stray slash appears
// at either end.
std::string join_path(std::string_view node_path, std::string_view resource_path) {
  const auto node = strip_leading_slashes(node_path);
  const auto res = strip_leading_slashes(resource_path);
  if (node.empty()) return std::string(res);
  if (res.empty()) return std::string(node);
  std::string out;
  out.reserve(node.size() + 1 + res.size());
  out.append(node).push_back('/');
  out.append(res);
  return out;
}

// Full Unicode lower-casing (language independent), UTF-8 in and out.
std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  // Pure ASCII needs no ICU round trip; one byte of 0x80 or above sends the whole text through
  // ICU.
  if (ascii) {
    out.reserve(text.size());
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

// A page has a header when it says something about the device beyond its id.
bool has_header(const ZenohCapabilityResponse& page) noexcept {
  return page.flag.has_value() || !page.serial_number.empty() || !page.firmware_version.empty() ||
         page.uptime_s.has_value();
}

}  // namespace

// Matching ignores case. An unknown name is logged and falls back to Postcard instead of failing,
// so one odd entry does not cost the caller the whole map.
DataFormat parse_data_format(std::string_view text) {
  const std::string lower = to_lower(text);
  if (lower == "json") return DataFormat::Json;
  if (lower == "le_bytes") return DataFormat::LeBytes;
  if (lower == "postcard" || lower.empty()) return DataFormat::Postcard;
  KIVO_WARN(log_target::kCapability, "Unknown data format '{}', defaulting to Postcard", lower);
  return DataFormat::Postcard;
}

std::pair<std::uint16_t, DataFormat> resolve_schema_and_format(std::string_view path, std::uint16_t schema_id,
                                                               std::string_view format) {
  // This pair of path and schema overrides whatever format the entry declares, and replaces the
  // schema id as well. The path must be the whole string, without a node prefix.
  if (path == "joint_command" && schema_id == kByteVectorSchemaId) return {kJointCommandSchemaId, DataFormat::LeBytes};
  return {schema_id, parse_data_format(format)};
}

CapabilityMap build_capability_map(std::vector<ZenohNodeTypeEntry> node_types, std::vector<ZenohNodeInfo> nodes) {
  CapabilityMap map;

  for (auto& incoming : node_types) {
    auto it = map.node_types.find(incoming.type_id);
    if (it == map.node_types.end()) {
      // The key is read before the entry is moved from.
      const std::uint8_t type_id = incoming.type_id;
      map.node_types.emplace(type_id, std::move(incoming));
      continue;
    }
    auto& stored = it->second.resources;
    const std::size_t before = stored.size();
    // For a type listed again, the resources stored first win: with ids 1 and 2 stored, an
    // incoming 2 and 3 adds just 3. Accepted ids join the set at once, so repeats within the
    // incoming list are dropped too.
    std::set<std::uint16_t> seen;
    for (const auto& r : stored) seen.insert(r.resource_id);
    std::size_t dropped = 0;
    for (auto& r : incoming.resources) {
      if (!seen.insert(r.resource_id).second) {
        ++dropped;
        KIVO_DEBUG(log_target::kCapability, "capability dedup: type_id={} dropped resource_id=0x{:04X} path='{}' (dup)",
                   incoming.type_id, r.resource_id, r.path);
        continue;
      }
      stored.push_back(std::move(r));
    }
    if (dropped != 0) {
      KIVO_DEBUG(log_target::kCapability, "capability dedup: type_id={} incoming={} before={} after={} dropped={}",
                 incoming.type_id, incoming.resources.size(), before, stored.size(), dropped);
    }
  }

  for (const auto& [type_id, entry] : map.node_types) {
    KIVO_DEBUG(log_target::kCapability, "capability merge: type_id={} total {} resources", type_id,
               entry.resources.size());
  }

  for (auto& node : nodes) {
    auto type = map.node_types.find(node.type_id);
    // A node whose type is unknown contributes no resources but is still recorded in `nodes`
    // below.
    if (type != map.node_types.end()) {
      for (const auto& r : type->second.resources) {
        std::string full = join_path(node.path, r.path);
        // try_emplace leaves an existing id in place, so the old value can still be logged before
        // it is overwritten. The index ends up with the last id for a path, while the resource
        // list keeps an entry for both.
        auto [slot, inserted] = map.path_index.try_emplace(full, r.resource_id);
        if (!inserted && slot->second != r.resource_id) {
          KIVO_WARN(log_target::kCapability,
                    "capability path collision: '{}' overwritten: old_id=0x{:04X} -> new_id=0x{:04X}", full,
                    slot->second, r.resource_id);
        }
        slot->second = r.resource_id;
        CapabilityEntry e;
        e.path = std::move(full);
        e.resource_id = r.resource_id;
        e.node_id = node.node_id;
        e.schema_id = r.schema_id;
        e.internal = r.internal;
        e.data_format = DataFormat::Postcard;
        e.default_priority = r.default_priority;
        e.access = r.access;
        map.resources.push_back(std::move(e));
      }
    }
    // Copied out first because the node is moved in the same call. A repeated node id replaces the
    // earlier node.
    const std::uint16_t node_id = node.node_id;
    map.nodes.insert_or_assign(node_id, std::move(node));
  }

  KIVO_DEBUG(log_target::kCapability, "capability built: resource_list={}, path_index={}, nodes={}",
             map.resources.size(), map.path_index.size(), map.nodes.size());
  return map;
}

// The summary carries no numeric ids, so they are assigned from 1 in input order and depend on
// that order. Node id 0 is left free to mean that no node matched.
CapabilityMap build_capability_map_from_summary(std::vector<ZenohCapabilityEntry> resources,
                                                std::vector<ZenohNodeEntry> nodes) {
  CapabilityMap map;
  std::unordered_map<std::string, std::uint16_t> node_ids;

  std::uint16_t next_node = 1;
  for (const auto& n : nodes) {
    const std::uint16_t id = next_node++;
    std::string path(strip_leading_slashes(n.path));
    node_ids.insert_or_assign(path, id);
    map.nodes.insert_or_assign(id, ZenohNodeInfo{id, 0, std::move(path)});
  }

  std::uint16_t next_resource = 1;
  for (auto& r : resources) {
    const std::uint16_t id = next_resource++;
    const std::string_view path = strip_leading_slashes(r.path);
    // The owning node is looked up by the first path segment: "a/b/c" looks for node "a". Without
    // a slash, find gives npos and substr returns the whole path.
    const std::string_view first_segment = path.substr(0, path.find('/'));
    const auto node = node_ids.find(std::string(first_segment));

    std::uint8_t access = 0;
    if (r.can_get) access |= kivo_core::access::kGet;
    if (r.can_set) access |= kivo_core::access::kSet;
    if (r.can_sub) access |= kivo_core::access::kSubscribe;
    if (r.can_pub) access |= kivo_core::access::kPublish;
    if (r.can_exec) access |= kivo_core::access::kExecute;

    const auto [schema_id, format] = resolve_schema_and_format(path, r.schema_id, r.serde_format);
    map.path_index.insert_or_assign(std::string(path), id);

    CapabilityEntry e;
    e.path = std::string(path);
    e.json_schema = r.json_schema;
    e.resource_id = id;
    e.node_id = node == node_ids.end() ? 0 : node->second;
    e.schema_id = schema_id;
    e.internal = r.internal;
    e.data_format = format;
    e.default_priority = 2;
    e.access = access;
    map.resources.push_back(std::move(e));
  }
  return map;
}

void resolve_paged_formats(CapabilityMap& map) {
  for (auto& e : map.resources) {
    // The call finishes with the old schema id before tie overwrites both fields.
    std::tie(e.schema_id, e.data_format) = resolve_schema_and_format(e.path, e.schema_id, "");
  }
}

// Joins pages in order without removing duplicates. No pages, or a single page that fails to
// parse, fails the whole merge, so a partial list is never returned.
kivo::Result<ZenohCapabilityResponse, ClientError> merge_capability_pages(std::span<const kivo::zenoh::Bytes> pages) {
  if (pages.empty()) return kivo::err(ClientError::Protocol{"Zenoh capability response had no pages"});
  ZenohCapabilityResponse merged;
  bool header_taken = false;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto page = from_json<ZenohCapabilityResponse>(pages[i].span());
    if (!page) {
      return kivo::err(ClientError::Protocol{"Failed to parse capability page: " + page.error().text()});
    }
    auto& p = *page;
    // Page 0 fills the header provisionally; the first page that really has one replaces it and
    // ends the search. If page 0 has just a device id and page 1 a serial number, all header
    // fields come from page 1.
    if (!header_taken && (has_header(p) || i == 0)) {
      merged.device_id = p.device_id;
      merged.firmware_version = p.firmware_version;
      merged.serial_number = p.serial_number;
      merged.uptime_s = p.uptime_s;
      merged.flag = p.flag;
      header_taken = has_header(p);
    }
    for (auto& r : p.resources) merged.resources.push_back(std::move(r));
    for (auto& n : p.nodes) merged.nodes.push_back(std::move(n));
  }
  return merged;
}

}  // namespace kivo_client::capability
