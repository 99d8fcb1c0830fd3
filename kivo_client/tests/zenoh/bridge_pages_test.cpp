/*
 * Builds the capability pages that a bridge serves and reads them back the way a client would. A
 * JSON snapshot goes into encode_bridge_capability_pages(), which yields the full summary and,
 * when the snapshot can be parsed, a short summary with binary node-type and node-list pages. The
 * helpers decode those pages through the protocol bodies, so expectations are written as plain
 * page structures. Later tests cover the size limits, the choice of an answer by query parameters,
 * and encode_bridge_snapshot(), which produces the snapshot from a device's own entries.
 */
#include "kivo_client/zenoh/bridge_pages.hpp"

#include <gtest/gtest.h>

#include "kivo_client/capability/docs.hpp"
#include "kivo_core/protocol/bodies.hpp"

namespace kivo_client {
namespace {

namespace proto = kivo_core::proto;
using ZBytes = kivo::zenoh::Bytes;

// A snapshot with these resource and node paths.
std::vector<std::uint8_t> snapshot(const std::vector<std::string>& resources, const std::vector<std::string>& nodes,
                                   std::uint8_t access = 1) {
  ZenohCapabilityResponse s;
  s.device_id = 2;
  s.firmware_version = "3.1.0";
  s.serial_number = "SN1";
  s.uptime_s = 99;
  for (const auto& r : resources) {
    ZenohCapabilityEntry e;
    e.path = r;
    e.schema_id = 0x11;
    // The access bits are get 1, set 2, subscribe 4, publish 8 and execute 16; 0x0B therefore
    // means get, set and publish.
    e.can_get = (access & 1) != 0;
    e.can_set = (access & 2) != 0;
    e.can_sub = (access & 4) != 0;
    e.can_pub = (access & 8) != 0;
    e.can_exec = (access & 16) != 0;
    // A test marks a resource as internal just by ending its path in "_internal".
    e.internal = r.ends_with("_internal");
    s.resources.push_back(std::move(e));
  }
  for (const auto& n : nodes) s.nodes.push_back({n});
  const std::string text = to_json(s);
  return {text.begin(), text.end()};
}

CapabilityPages build(std::vector<std::uint8_t> snap) {
  auto r = encode_bridge_capability_pages(std::move(snap));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : CapabilityPages{};
}

std::string build_error(std::vector<std::uint8_t> snap) {
  auto r = encode_bridge_capability_pages(std::move(snap));
  // A build that succeeds unexpectedly gives a text that matches no expected error, so the
  // comparison fails readably.
  return r.ok() ? "(built)" : r.error();
}

// The node-type pages as a client reads them.
std::vector<ZenohNodeTypePage> type_pages(const CapabilityPages& pages) {
  std::vector<ZenohNodeTypePage> out;
  for (const auto& b : pages.paged->node_type_pages) {
    auto body = proto::decode_body<proto::NodeTypeRespBody>(b.span());
    EXPECT_TRUE(body.ok());
    if (body.ok()) {
      EXPECT_EQ(body->request_id, 0);
      out.push_back(node_type_page_from_body(*body));
    }
  }
  return out;
}

std::vector<ZenohNodeListPage> node_pages(const CapabilityPages& pages) {
  std::vector<ZenohNodeListPage> out;
  for (const auto& b : pages.paged->node_pages) {
    auto body = proto::decode_body<proto::NodeListRespBody>(b.span());
    EXPECT_TRUE(body.ok());
    if (body.ok()) out.push_back(node_list_page_from_body(*body));
  }
  return out;
}

// Schema 0x11 and access 1 mirror what snapshot() fills in by default, so a test spells out only
// the id, the path and what differs.
ZenohResourceInfo resource(std::uint16_t id, std::string path, std::uint8_t access = 1, bool internal = false) {
  return ZenohResourceInfo{id, std::move(path), access, 0x11, 2, internal};
}

// Resource ids are 1-based positions in the snapshot, whichever node owns the resource, and paths
// lose their owner's prefix. "a/b/c" is number 2 and becomes "c" under a/b; "a/bc" is number 3 and
// stays under a as "bc", because a node matches whole path segments only. A resource named exactly
// like its node gets an empty path, and "zz", which no node owns, falls to the root.
TEST(BridgePages, ResourcesGoToTheLongestOwningNode) {
  const auto pages =
      build(snapshot({"a", "a/b/c", "a/bc", "/a/b/", "zz", "a/b/x_internal"}, {"a", "/a/b/", "", "/", "a"}));
  ASSERT_TRUE(pages.paged.has_value());
  // Root (type 0) first, then a (type 1) and a/b (type 2), each its own page.
  EXPECT_EQ(type_pages(pages),
            (std::vector<ZenohNodeTypePage>{
                {0, 3, {{0, {resource(5, "zz")}}}},
                {1, 3, {{1, {resource(1, ""), resource(3, "bc")}}}},
                {2, 3, {{2, {resource(2, "c"), resource(4, ""), resource(6, "x_internal", 1, true)}}}},
            }));
  // Empty, root and repeated node paths are skipped.
  EXPECT_EQ(node_pages(pages), (std::vector<ZenohNodeListPage>{{0, 1, {{0, 0, "/"}, {1, 1, "a"}, {2, 2, "a/b"}}}}));
}

TEST(BridgePages, OneNodeCarriesEverything) {
  const auto pages = build(snapshot({"left/joint", "/left/imu/"}, {"/left/"}, 0x0B));
  // The root owns no resource here and gets no node-type page, so the total is 1, yet it still
  // heads the node list. Outer slashes are trimmed from node and resource paths alike.
  EXPECT_EQ(type_pages(pages),
            (std::vector<ZenohNodeTypePage>{{0, 1, {{1, {resource(1, "joint", 0x0B), resource(2, "imu", 0x0B)}}}}}));
  EXPECT_EQ(node_pages(pages), (std::vector<ZenohNodeListPage>{{0, 1, {{0, 0, "/"}, {1, 1, "left"}}}}));
}

TEST(BridgePages, SummaryAnnouncesPostcardPages) {
  // The short summary keeps the device fields, leaves out resources and nodes, and adds the flag
  // that tells a client to fetch pages.
  const auto pages = build(snapshot({"x"}, {}));
  EXPECT_EQ(pages.paged->summary.to_string(),
            R"({"device_id":2,"firmware_version":"3.1.0","serial_number":"SN1","uptime_s":99,"flag":2})");
  // The full summary is the snapshot as given.
  EXPECT_EQ(pages.full_summary, ZBytes(snapshot({"x"}, {})));
  // Without resources there is still one node-type page.
  EXPECT_EQ(type_pages(build(snapshot({}, {"n"}))), (std::vector<ZenohNodeTypePage>{{0, 1, {{0, {}}}}}));
}

TEST(BridgePages, Paging) {
  std::vector<std::string> many;
  // A node-type page holds 64 resources. The 65 of one node spill onto a second page that repeats
  // type id 1 and carries only "r64", whose id is 65.
  for (int i = 0; i < 65; ++i) many.push_back("hand/r" + std::to_string(i));
  const auto types = type_pages(build(snapshot(many, {"hand"})));
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].total_count, 2);
  EXPECT_EQ(types[1].current_index, 1);
  ASSERT_EQ(types[0].node_types.size(), 1u);
  ASSERT_EQ(types[1].node_types.size(), 1u);
  EXPECT_EQ(types[0].node_types[0].type_id, 1);
  EXPECT_EQ(types[1].node_types[0].type_id, 1);
  EXPECT_EQ(types[0].node_types[0].resources.size(), 64u);
  EXPECT_EQ(types[1].node_types[0].resources, std::vector<ZenohResourceInfo>{resource(65, "r64")});

  std::vector<std::string> sixteen;
  for (int i = 1; i <= 16; ++i) sixteen.push_back("n" + std::to_string(i));
  const auto nodes = node_pages(build(snapshot({}, sixteen)));  // 17 with the root
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].total_count, 2);
  EXPECT_EQ(nodes[0].nodes.size(), 16u);
  EXPECT_EQ(nodes[1].current_index, 1);
  // A node-list page holds 16 nodes. The root takes id 0, so the first page ends with n15, and n16
  // is alone on the second.
  EXPECT_EQ(nodes[1].nodes, (std::vector<ZenohNodeInfo>{{16, 16, "n16"}}));
}

TEST(BridgePages, PathLengths) {
  const std::string node24(24, 'n'), node25(25, 'n');
  const std::string res32(32, 'r'), res33(33, 'r');
  EXPECT_EQ(node_pages(build(snapshot({}, {node24})))[0].nodes[1].path, node24);
  EXPECT_EQ(build_error(snapshot({}, {node25})), "Cannot share this device: a path is too long.");
  // The limit of 32 applies to what is left once the node's prefix is removed: the whole path has
  // 34 characters here and still passes. Under the root nothing is removed, so there the full path
  // counts.
  EXPECT_EQ(type_pages(build(snapshot({"n/" + res32}, {"n"})))[0].node_types[0].resources[0].path, res32);
  EXPECT_EQ(build_error(snapshot({"n/" + res33}, {"n"})), "Cannot share this device: a path is too long.");
  EXPECT_EQ(build_error(snapshot({res33}, {})), "Cannot share this device: a path is too long.");  // under the root
}

TEST(BridgePages, ProtocolLimits) {
  std::vector<std::string> nodes;
  // The root has id 0, so 256 further nodes would need ids 1 to 256, one more than fits. Dropping
  // the last one leaves ids 0 to 255.
  for (int i = 0; i < 256; ++i) nodes.push_back("n" + std::to_string(i));
  EXPECT_EQ(build_error(snapshot({}, nodes)), "Bridge capability node type ID 256 exceeds protocol maximum 255");
  nodes.pop_back();
  EXPECT_TRUE(build(snapshot({}, nodes)).paged.has_value());  // 256 nodes with the root

  std::vector<std::string> one_each = nodes;  // 256 node types with one resource each
  // Each of the 255 nodes owns the resource of its own name, and this one falls to the root. That
  // makes 256 node-type pages: the type ids still fit, but the page count does not.
  one_each.push_back("root_resource");
  EXPECT_EQ(build_error(snapshot(one_each, nodes)),
            "Bridge capability node type page count 256 exceeds protocol maximum 255");

  std::string big = R"({"resources":[)";
  // Ids start at 1, so the last of 65536 entries gets 65536. Repeated paths are not merged, and
  // entries with nothing but a path are accepted. At 64 per page these would also exceed the page
  // limit, but the id error is the one reported.
  for (int i = 0; i < 65536; ++i) big += std::string(i ? "," : "") + R"({"path":"r"})";
  big += "]}";
  EXPECT_EQ(build_error(std::vector<std::uint8_t>(big.begin(), big.end())),
            "Bridge capability resource ID 65536 exceeds protocol maximum 65535");
}

TEST(BridgePages, SnapshotThatIsNotASummaryIsServedAsItIs) {
  const std::string text = "not json";
  const auto pages = build(std::vector<std::uint8_t>(text.begin(), text.end()));
  // Unparsable text is no error: there are just no pages, and even a query for a node page is
  // answered with the original bytes.
  EXPECT_FALSE(pages.paged.has_value());
  EXPECT_EQ(pages.full_summary.to_string(), text);
  EXPECT_EQ(parse_capability_query(pages, "kind=nodes&index=0"), ZBytes::from_string(text));
}

TEST(BridgePages, Queries) {
  std::vector<std::string> nodes;
  for (int i = 1; i <= 16; ++i) nodes.push_back("n" + std::to_string(i));
  const auto pages = build(snapshot({"n1/a", "n2/b"}, nodes));
  const auto& paged = *pages.paged;
  // n1 and n2 each own one resource, which gives two node-type pages; 16 nodes and the root fill
  // two node-list pages.
  ASSERT_EQ(paged.node_type_pages.size(), 2u);
  ASSERT_EQ(paged.node_pages.size(), 2u);
  struct Case {
    std::string params;
    std::optional<ZBytes> answer;
  };
  // An index that cannot be parsed, or is absent, counts as 0, while a valid one past the last
  // page gets no answer. Empty parameters return the full summary, but parameters that lack a
  // known kind get nothing.
  const Case cases[] = {
      {"", pages.full_summary},
      {"kind=summary", paged.summary},
      {"kind=summary&index=9", paged.summary},
      {"kind=node_types&index=1", paged.node_type_pages[1]},
      {"kind=node_types&index=2", std::nullopt},
      {"kind=nodes&index=1", paged.node_pages[1]},
      {"kind=nodes&index=+1", paged.node_pages[1]},
      {"kind=nodes&index=x", paged.node_pages[0]},
      {"kind=nodes", paged.node_pages[0]},
      {"index=1&kind=nodes", paged.node_pages[1]},
      {"kind=nodes&index=2", std::nullopt},
      {"kind=nodes&index=18446744073709551616", paged.node_pages[0]},  // not a number
      {"kind=other", std::nullopt},
      {"index=0", std::nullopt},
      {"kind", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_capability_query(pages, c.params), c.answer) << c.params;
}

TEST(BridgePages, SnapshotOfANativeDevice) {
  CapabilityEntry joint;
  joint.path = "left/joint";
  joint.json_schema = nlohmann::json{{"type", "object"}};  // not carried
  joint.resource_id = 7;
  joint.node_id = 1;
  joint.schema_id = 0x13A;
  joint.data_format = DataFormat::LeBytes;
  joint.default_priority = 4;
  joint.access = 0x0B;
  CapabilityEntry diag = joint;
  diag.path = "diag";
  diag.internal = true;
  // 0x14 is subscribe (4) plus execute (16), which are the two flags set true in the expected JSON
  // for this entry.
  diag.access = 0x14;
  diag.data_format = DataFormat::Json;
  const std::vector<CapabilityEntry> entries = {joint, diag};
  const std::vector<std::string> node_paths = {"left", "/"};

  const auto bytes = encode_bridge_snapshot(entries, node_paths, 0, "", "SN.1");  // no device info
  // Both entries are announced as postcard although one is LeBytes and the other Json. The node
  // paths are written as given, "/" included; it is the page builder that later skips the repeated
  // root.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            R"({"device_id":0,"firmware_version":"","serial_number":"SN.1","resources":[)"
            R"({"path":"left/joint","schema_id":314,"can_get":true,"can_set":true,"can_sub":false,"can_pub":true,)"
            R"("can_exec":false,"internal":false,"serde_format":"postcard","json_schema":null},)"
            R"({"path":"diag","schema_id":314,"can_get":false,"can_set":false,"can_sub":true,"can_pub":false,)"
            R"("can_exec":true,"internal":true,"serde_format":"postcard","json_schema":null}],)"
            R"("nodes":[{"path":"left"},{"path":"/"}]})");

  // The pages built from it give the entries back under their nodes.
  const auto pages = build(bytes);
  // The ids are positions in the snapshot, not the device's own resource id 7. The root's page
  // comes first, so diag, the second entry, precedes joint.
  EXPECT_EQ(type_pages(pages), (std::vector<ZenohNodeTypePage>{
                                   {0, 2, {{0, {ZenohResourceInfo{2, "diag", 0x14, 0x13A, 2, true}}}}},
                                   {1, 2, {{1, {ZenohResourceInfo{1, "joint", 0x0B, 0x13A, 2, false}}}}},
                               }));

  // 0x0102 is 258 in the JSON. With empty lists the resources and nodes keys are left out
  // altogether.
  const auto with_info = encode_bridge_snapshot({}, {}, 0x0102, "1.4.2", "SN");
  EXPECT_EQ(std::string(with_info.begin(), with_info.end()),
            R"({"device_id":258,"firmware_version":"1.4.2","serial_number":"SN"})");
}

}  // namespace
}  // namespace kivo_client
