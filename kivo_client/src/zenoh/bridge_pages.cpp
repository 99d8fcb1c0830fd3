/*
 * Turns a bridge's list of resources and node paths into a JSON snapshot, cuts that snapshot into
 * postcard pages, and picks the piece that answers a query. encode_bridge_snapshot output is the
 * input format of encode_bridge_capability_pages, which assigns resources to nodes, numbers both,
 * and keeps the full snapshot next to a short summary and two page lists. parse_capability_query
 * then reads the finished CapabilityPages without changing it. IDs and page counters are one or
 * two bytes wide, so limits are checked before the narrowing casts.
 */
#include "kivo_client/zenoh/bridge_pages.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "kivo_client/capability/docs.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_core/protocol/bodies.hpp"

namespace kivo_client {

namespace {

namespace proto = kivo_core::proto;

// Each entry becomes a page of its own later, so this also bounds the resources in one page.
constexpr std::size_t kMaxResourcesPerEntry = 64;
constexpr std::size_t kNodesPerPage = proto::NodeListRespBody::kMaxNodes;
constexpr std::size_t kPageBufferSize = 8192;
constexpr std::string_view kPathTooLong = "Cannot share this device: a path is too long.";

std::string exceeds(std::string_view what, std::size_t count, std::size_t maximum) {
  return fmt::format("Bridge capability {} {} exceeds protocol maximum {}", what, count, maximum);
}

// Returns a view into the argument: "//a/b/" gives "a/b", while "/" and "" both give an empty
// view.
std::string_view strip_slashes(std::string_view path) {
  const auto first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  const auto last = path.find_last_not_of('/');
  return path.substr(first, last - first + 1);
}

kivo::zenoh::Bytes text_bytes(const std::string& text) { return kivo::zenoh::Bytes::from_string(text); }

// Encodes into a fixed stack buffer and copies out just the bytes written; an encoder error comes
// back as text.
template <class Body>
kivo::Result<kivo::zenoh::Bytes, std::string> encode_page(const Body& body) {
  std::array<std::uint8_t, kPageBufferSize> buf;
  auto n = proto::encode_body(body, buf);
  if (!n) return kivo::err(fmt::format("Bridge capability page encoding: {}", kivo_core::to_string(n.error())));
  return kivo::zenoh::Bytes(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)));
}

// The position of a node in the vector serves as both its node ID and its type ID, so the order
// must not change once resources are assigned.
struct BridgeNode {
  std::string path;  // without leading or trailing '/'; the root is "/"
  std::vector<ZenohResourceInfo> resources;
};

// The node that owns a path: the longest node path equal to it or followed in it
// by '/'; the root (index 0) when none is.
std::size_t owner_of(const std::vector<BridgeNode>& nodes, std::string_view path) {
  std::size_t best = 0;
  std::size_t best_len = 0;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const std::string& np = nodes[i].path;
    // The slash test keeps "a/b" from owning "a/bc" while it still owns "a/b/c".
    const bool owns = path == np || (path.size() > np.size() && path.starts_with(np) && path[np.size()] == '/');
    if (owns && np.size() > best_len) {
      best = i;
      best_len = np.size();
    }
  }
  return best;
}

std::uint8_t access_bits(const ZenohCapabilityEntry& e) {
  std::uint8_t bits = 0;
  if (e.can_get) bits |= kivo_core::access::kGet;
  if (e.can_set) bits |= kivo_core::access::kSet;
  if (e.can_sub) bits |= kivo_core::access::kSubscribe;
  if (e.can_pub) bits |= kivo_core::access::kPublish;
  if (e.can_exec) bits |= kivo_core::access::kExecute;
  return bits;
}

// Decimal digits after an optional "+"; nothing when the text is not such a number.
std::optional<std::uint64_t> parse_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // from_chars does not accept a plus sign, hence the strip above, and refuses a minus for
  // unsigned types. The end check rejects "12x", and a value beyond 64 bits reports an error.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// Fails when a count exceeds its ID or counter width, a path does not fit, or a page cannot be
// encoded. A snapshot that does not parse is not a failure: the result then holds the raw bytes
// and no pages, and each query is answered with those bytes.
kivo::Result<CapabilityPages, std::string> encode_bridge_capability_pages(std::vector<std::uint8_t> snapshot) {
  auto parsed = from_json<ZenohCapabilityResponse>(std::span<const std::uint8_t>(snapshot));
  CapabilityPages pages;
  // The move has to follow the parse, which reads the same buffer through a span.
  pages.full_summary = kivo::zenoh::Bytes(std::move(snapshot));
  if (!parsed) return pages;
  const ZenohCapabilityResponse& snap = *parsed;

  // Resource IDs start at 1, so 65535 resources use up the 16-bit range exactly.
  if (snap.resources.size() > 65535) return kivo::err(exceeds("resource ID", snap.resources.size(), 65535));

  // The root sits at index 0, where owner_of falls back to when no other node matches.
  std::vector<BridgeNode> nodes{BridgeNode{"/", {}}};
  for (const auto& n : snap.nodes) {
    const std::string_view path = strip_slashes(n.path);
    if (path.empty()) continue;
    bool known = false;
    // Comparing stripped paths makes "/a/" and "a" the same node; the first one listed fixes the
    // position.
    for (const auto& existing : nodes) known = known || existing.path == path;
    if (known) continue;
    if (nodes.size() >= 65536) return kivo::err(exceeds("node ID", nodes.size(), 65535));
    // The index is also the one-byte type ID, so 256 nodes including the root, numbered 0 to 255,
    // is the limit.
    if (nodes.size() >= 256) return kivo::err(exceeds("node type ID", nodes.size(), 255));
    nodes.push_back(BridgeNode{std::string(path), {}});
  }

  // The summary leaves out resources and nodes. Its flag tells the client that they come in pages
  // and which encoding the pages use.
  ZenohCapabilityResponse header;
  header.device_id = snap.device_id;
  header.firmware_version = snap.firmware_version;
  header.serial_number = snap.serial_number;
  header.uptime_s = snap.uptime_s;
  header.flag = kCapabilityPagesPostcard;
  PagedCapability paged;
  paged.summary = text_bytes(to_json(header));

  for (std::size_t i = 0; i < snap.resources.size(); ++i) {
    const auto& res = snap.resources[i];
    const std::string_view path = strip_slashes(res.path);
    const std::size_t owner = owner_of(nodes, path);
    std::string_view relative = path;
    if (owner != 0) {
      // With owner "a/b", the path "a/b/temp" becomes "/temp" and then "temp"; the path "a/b"
      // itself becomes empty. Resources of the root keep their whole stripped path.
      relative = path.substr(std::min(path.size(), nodes[owner].path.size()));
      if (!relative.empty()) relative.remove_prefix(1);  // the '/' after the node path
    }
    nodes[owner].resources.push_back(
        ZenohResourceInfo{static_cast<std::uint16_t>(i + 1), std::string(relative), access_bits(res), res.schema_id,
                          static_cast<std::uint8_t>(kivo_core::ResourcePriority::Normal), res.internal});
  }

  // Each node is its own node type; a type with many resources is cut into entries of 64.
  std::vector<ZenohNodeTypeEntry> entries;
  for (std::size_t t = 0; t < nodes.size(); ++t) {
    const auto& list = nodes[t].resources;
    // A node with 130 resources gives three entries of 64, 64 and 2 under the same type_id; a node
    // without resources gives none.
    for (std::size_t start = 0; start < list.size(); start += kMaxResourcesPerEntry) {
      const std::size_t end = std::min(list.size(), start + kMaxResourcesPerEntry);
      entries.push_back(
          ZenohNodeTypeEntry{static_cast<std::uint8_t>(t),
                             std::vector<ZenohResourceInfo>(list.begin() + static_cast<std::ptrdiff_t>(start),
                                                            list.begin() + static_cast<std::ptrdiff_t>(end))});
    }
  }
  // At least one page must exist, because parse_capability_query answers nothing for an index past
  // the end and a client starts at index 0.
  if (entries.empty()) entries.push_back(ZenohNodeTypeEntry{0, {}});
  // Both total_count and current_index are one byte wide, so 255 pages is the most that can be
  // announced.
  if (entries.size() >= 256) return kivo::err(exceeds("node type page count", entries.size(), 255));

  for (std::size_t i = 0; i < entries.size(); ++i) {
    proto::NodeTypeInfo info;
    info.type_id = entries[i].type_id;
    for (const auto& r : entries[i].resources) {
      const auto priority =
          kivo_core::priority_from_u8(r.default_priority).value_or(kivo_core::ResourcePriority::Normal);
      auto native = kivo_core::ResourceInfo::make(r.resource_id, "", r.access, r.schema_id, priority);
      if (!native.set_path(r.path)) return kivo::err(std::string(kPathTooLong));
      native.internal = r.internal;
      info.resources.push_back(native);
    }
    proto::NodeTypeRespBody body;
    body.request_id = 0;
    body.total_count = static_cast<std::uint8_t>(entries.size());
    body.current_index = static_cast<std::uint8_t>(i);
    body.node_types.push_back(std::move(info));
    auto bytes = KIVO_TRY(encode_page(body));
    paged.node_type_pages.push_back(std::move(bytes));
  }

  // Rounds up: one node more than a full page gives two pages.
  const std::size_t page_count = (nodes.size() + kNodesPerPage - 1) / kNodesPerPage;
  if (nodes.size() > 255 * kNodesPerPage) return kivo::err(exceeds("node page count", page_count, 255));
  for (std::size_t p = 0; p < page_count; ++p) {
    proto::NodeListRespBody body;
    body.request_id = 0;
    body.total_count = static_cast<std::uint8_t>(page_count);
    body.current_index = static_cast<std::uint8_t>(p);
    const std::size_t end = std::min(nodes.size(), (p + 1) * kNodesPerPage);
    for (std::size_t n = p * kNodesPerPage; n < end; ++n) {
      proto::NodeInfo info;
      info.node_id = static_cast<std::uint16_t>(n);
      // Matches the type_id given to the node's entries above, which is how a client joins the two
      // page lists.
      info.type_id = static_cast<std::uint8_t>(n);
      if (!info.path.assign(nodes[n].path)) return kivo::err(std::string(kPathTooLong));
      if (!body.nodes.push_back(info)) return kivo::err(std::string("Bridge node page capacity exceeded"));
    }
    auto bytes = KIVO_TRY(encode_page(body));
    paged.node_pages.push_back(std::move(bytes));
  }

  pages.paged = std::move(paged);
  return pages;
}

// No parameters, or no pages to offer, gives the full snapshot. Otherwise "kind" is required, and
// an unknown kind or an index past the end gives no reply at all.
std::optional<kivo::zenoh::Bytes> parse_capability_query(const CapabilityPages& pages, std::string_view parameters) {
  if (parameters.empty() || !pages.paged) return pages.full_summary;
  const auto kind = selector_param(parameters, "kind");
  if (!kind) return std::nullopt;
  const auto index_text = selector_param(parameters, "index");
  // A missing or unreadable index counts as 0, so "index=x" returns the first page.
  const std::uint64_t index = index_text ? parse_index(*index_text).value_or(0) : 0;
  const PagedCapability& paged = *pages.paged;
  const std::vector<kivo::zenoh::Bytes>* list = nullptr;
  if (*kind == "summary") return paged.summary;
  if (*kind == "node_types") list = &paged.node_type_pages;
  else if (*kind == "nodes") list = &paged.node_pages;
  else return std::nullopt;
  // Compared at 64 bits, so that a huge index is refused before the cast to size_t.
  if (index >= list->size()) return std::nullopt;
  return (*list)[static_cast<std::size_t>(index)];
}

// The order of entries matters, since paging later numbers resources by their position in this
// list.
std::vector<std::uint8_t> encode_bridge_snapshot(std::span<const CapabilityEntry> entries,
                                                 std::span<const std::string> node_paths, std::uint16_t model,
                                                 std::string_view firmware_version, std::string_view serial_number) {
  ZenohCapabilityResponse snap;
  snap.device_id = model;
  snap.firmware_version = std::string(firmware_version);
  snap.serial_number = std::string(serial_number);
  snap.resources.reserve(entries.size());
  for (const auto& e : entries) {
    ZenohCapabilityEntry out;
    out.path = e.path;
    out.schema_id = e.schema_id;
    out.can_get = e.can_get();
    out.can_set = e.can_set();
    out.can_sub = e.can_sub();
    out.can_pub = e.can_pub();
    out.can_exec = e.can_exec();
    out.internal = e.internal;
    out.serde_format = "postcard";
    snap.resources.push_back(std::move(out));
  }
  snap.nodes.reserve(node_paths.size());
  for (const auto& p : node_paths) snap.nodes.push_back(ZenohNodeEntry{p});
  const std::string text = to_json(snap);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace kivo_client
