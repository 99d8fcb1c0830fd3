/*
 * Checks how capability data read from a device becomes one CapabilityMap. On the paged route
 * build_capability_map joins the nodes with the resources of their type, and resolve_paged_formats
 * may then rewrite schema and format in the finished map. On the summary route
 * build_capability_map_from_summary numbers nodes and resources itself and settles the formats
 * while it builds. merge_capability_pages is tested apart from both, on JSON payloads. Log lines
 * count as behaviour here, so tests that read them create a ScopedCapture before the call under
 * test.
 */
#include "kivo_client/capability/map.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kivo_rt/log.hpp"
#include "kivo_testing/result.hpp"

namespace kivo_client::capability {
namespace {

using kivo::log::Level;
constexpr const char* kLog = "kivo_client::capability";

// Fixes the last two fields, default priority at 3 and internal at false, so a test names only
// what it varies. The path is taken by value and moved into the record.
ZenohResourceInfo res(std::uint16_t id, std::string path, std::uint8_t access = 1, std::uint16_t schema = 0x0003) {
  return ZenohResourceInfo{id, std::move(path), access, schema, 3, false};
}

// Keeps the order of the map, so comparing the result checks the order of the entries as well as
// their paths.
std::vector<std::string> paths(const CapabilityMap& m) {
  std::vector<std::string> out;
  for (const auto& e : m.resources) out.push_back(e.path);
  return out;
}

// Reads the ids stored under a type, repeats included, which shows the effect of merging before
// any node is joined to it.
std::vector<std::uint16_t> ids(const ZenohNodeTypeEntry& t) {
  std::vector<std::uint16_t> out;
  for (const auto& r : t.resources) out.push_back(r.resource_id);
  return out;
}

TEST(CapabilityMapBuild, EntryCarriesResourceAndNodeFields) {
  // Access 0x05 has bits 0 and 2 set; the checks below read that as get and subscribe, without
  // set.
  ZenohResourceInfo r{7, "temp", 0x05, 0x0042, 4, true};
  // Types are given as {type id, resources} and nodes as {node id, type id, path}. Node 12 has
  // type 3, so it takes that type's "temp" below its own path "left".
  auto m = build_capability_map({{3, {r}}}, {{12, 3, "left"}});
  ASSERT_EQ(m.resources.size(), 1u);
  const auto& e = m.resources[0];
  EXPECT_EQ(e.path, "left/temp");
  EXPECT_EQ(e.json_schema, std::nullopt);
  EXPECT_EQ(e.resource_id, 7);
  EXPECT_EQ(e.node_id, 12);
  EXPECT_EQ(e.schema_id, 0x0042);
  EXPECT_TRUE(e.internal);
  // The resource record has no field for a format, so a freshly built entry stands at Postcard.
  EXPECT_EQ(e.data_format, DataFormat::Postcard);
  EXPECT_EQ(e.default_priority, 4);
  EXPECT_TRUE(e.can_get());
  EXPECT_FALSE(e.can_set());
  EXPECT_TRUE(e.can_sub());
  // The index maps a path to the resource id, not to a position in resources: it holds 7 although
  // the entry sits at position 0.
  EXPECT_EQ(m.path_index.at("left/temp"), 7);
  EXPECT_EQ(m.rate_capabilities, std::nullopt);
  EXPECT_EQ(m.hardware_info, std::nullopt);
}

// Repeated resource ids of one type: a later page of the type drops the ids
// already merged (the first occurrence wins); one page keeps its own repeats.
TEST(CapabilityMapBuild, DuplicateResourceIds) {
  struct Case {
    const char* name;
    std::vector<ZenohNodeTypeEntry> types;
    std::vector<ZenohNodeInfo> nodes;
    std::uint8_t type_id;
    std::vector<std::uint16_t> ids;
    std::vector<std::string> paths;
    std::vector<std::string> debug_lines;  // "capability dedup" lines, all of them
  };
  // In the first case page two brings 2, 4, 3, 4 onto 1, 2, 3. Ids 2 and 3 are known, the first 4
  // is taken and the second 4 is known by then, which gives before=3, incoming=4, dropped=3,
  // after=4.
  const Case cases[] = {
      {"a type split over two pages whose second page repeats ids 2 and 3 (and 4 twice)",
       {{5, {res(1, "a"), res(2, "b"), res(3, "c")}}, {5, {res(2, "b2"), res(4, "d"), res(3, "c2"), res(4, "d2")}}},
       {{1, 5, ""}},
       5,
       {1, 2, 3, 4},
       {"a", "b", "c", "d"},
       {"capability dedup: type_id=5 dropped resource_id=0x0002 path='b2' (dup)",
        "capability dedup: type_id=5 dropped resource_id=0x0003 path='c2' (dup)",
        "capability dedup: type_id=5 dropped resource_id=0x0004 path='d2' (dup)",
        "capability dedup: type_id=5 incoming=4 before=3 after=4 dropped=3"}},
      {"one page repeating an id keeps both",
       {{1, {res(9, "x"), res(9, "y")}}},
       {{0, 1, "n"}},
       1,
       {9, 9},
       {"n/x", "n/y"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case starts the counts at zero, so lines of the previous case cannot
    // satisfy or spoil the checks.
    kivo::log::ScopedCapture cap(Level::Debug);
    auto m = build_capability_map(c.types, c.nodes);
    ASSERT_EQ(m.node_types.size(), 1u);
    EXPECT_EQ(ids(m.node_types.at(c.type_id)), c.ids);
    EXPECT_EQ(paths(m), c.paths);
    for (const auto& line : c.debug_lines) EXPECT_TRUE(cap->contains(Level::Debug, kLog, line)) << line;
    // The loop above proves the expected lines are there; the total proves there are no others.
    EXPECT_EQ(cap->count_containing(Level::Debug, kLog, "capability dedup"), c.debug_lines.size());
    // One number serves both sizes because each case has a single node and distinct paths, so
    // entries and index keys are equally many.
    EXPECT_TRUE(cap->contains(
        Level::Debug, kLog, fmt::format("capability built: resource_list={0}, path_index={0}, nodes=1", c.ids.size())));
  }
  // The merge line is checked for the split type alone, in a run of its own. Its total of 4 is the
  // count after the repeats were dropped.
  kivo::log::ScopedCapture cap(Level::Debug);
  (void)build_capability_map(cases[0].types, cases[0].nodes);
  EXPECT_TRUE(cap->contains(Level::Debug, kLog, "capability merge: type_id=5 total 4 resources"));
}

TEST(CapabilityMapBuild, JoinsNodeAndResourcePaths) {
  struct Case {
    std::string node, resource, full;
  };
  // Leading slashes go from both parts, and one "/" is put between them when neither is empty.
  // "/left/" becomes "left/", then comes "/", then "joint_command", hence the double slash. A node
  // "/" strips down to nothing, so "//x/" becomes "x/" with no separator.
  const Case cases[] = {
      {"/left/", "/joint_command", "left//joint_command"},  // trailing slash kept, leading ones stripped
      {"", "/x", "x"},
      {"//a", "", "a"},
      {"", "", ""},
      {"left", "joint/states", "left/joint/states"},
      {"/", "//x/", "x/"},
  };
  for (const auto& c : cases) {
    auto m = build_capability_map({{1, {res(1, c.resource)}}}, {{0, 1, c.node}});
    ASSERT_EQ(m.resources.size(), 1u);
    EXPECT_EQ(m.resources[0].path, c.full) << "node '" << c.node << "' resource '" << c.resource << "'";
    // The key of the index is the joined path, not the raw node or resource path.
    EXPECT_EQ(m.path_index.count(c.full), 1u);
  }
}

TEST(CapabilityMapBuild, PathCollisionWarnsAndKeepsBothEntries) {
  // The capture has to exist before the build, since the warnings are logged while nodes are being
  // joined.
  kivo::log::ScopedCapture cap(Level::Debug);
  // Nodes 1 and 2 both resolve "left/x"; node 3 repeats node 1's path with the same id.
  auto m = build_capability_map({{1, {res(0x10, "x")}}, {2, {res(0x2B, "x")}}},
                                {{1, 1, "left"}, {2, 2, "/left"}, {3, 1, "left"}});
  EXPECT_EQ(paths(m), (std::vector<std::string>{"left/x", "left/x", "left/x"}));
  EXPECT_EQ(m.path_index.at("left/x"), 0x10);  // node 3 put the id back, silently
  // Each change of id under the path warns: 0x10 to 0x2B when node 2 is joined, then 0x2B to 0x10
  // when node 3 is joined.
  EXPECT_EQ(cap->count_containing(Level::Warn, kLog, "capability path collision"), 2u);
  EXPECT_TRUE(cap->contains(Level::Warn, kLog,
                            "capability path collision: 'left/x' overwritten: old_id=0x0010 -> new_id=0x002B"));
  EXPECT_TRUE(cap->contains(Level::Warn, kLog,
                            "capability path collision: 'left/x' overwritten: old_id=0x002B -> new_id=0x0010"));
  // A lookup finds the earliest entry.
  ASSERT_NE(m.find("left/x"), nullptr);
  // Entries of nodes 1 and 3 share the id 0x10, so node_id is what tells them apart. find() gives
  // the first entry, while path_index holds the id written last.
  EXPECT_EQ(m.find("left/x")->node_id, 1);
}

TEST(CapabilityMapBuild, CollisionWithSameIdIsSilent) {
  kivo::log::ScopedCapture cap(Level::Debug);
  // Both node paths resolve to "a/x" with id 4. The index entry is replaced by an equal value, so
  // there is nothing to warn about, yet both entries stay in the list.
  auto m = build_capability_map({{1, {res(4, "x")}}}, {{1, 1, "a"}, {2, 1, "/a"}});
  EXPECT_EQ(m.resources.size(), 2u);
  EXPECT_EQ(cap->count_containing(Level::Warn, kLog, "collision"), 0u);
}

TEST(CapabilityMapBuild, UnknownTypeAndRepeatedNodeIds) {
  // Node 4 refers to type 9, which does not exist, and so yields no entries. Node 5 comes twice:
  // entries are added per listed node, so "a/x" survives, while the node table is keyed by id and
  // keeps one record.
  auto m = build_capability_map({{1, {res(1, "x")}}}, {{4, 9, "ghost"}, {5, 1, "a"}, {5, 1, "b"}});
  EXPECT_EQ(paths(m), (std::vector<std::string>{"a/x", "b/x"}));
  ASSERT_EQ(m.nodes.size(), 2u);
  EXPECT_EQ(m.nodes.at(4).path, "ghost");  // listed although it contributes nothing
  EXPECT_EQ(m.nodes.at(5).path, "b");      // the later node replaces the earlier
}

TEST(CapabilityMapBuild, FindTakesExactPathOnly) {
  // find() compares the text as given. It does not strip a leading slash as the build does, and a
  // node path alone names no entry.
  auto m = build_capability_map({{1, {res(1, "x")}}}, {{0, 1, "a"}});
  EXPECT_NE(m.find("a/x"), nullptr);
  EXPECT_EQ(m.find("/a/x"), nullptr);
  EXPECT_EQ(m.find("a"), nullptr);
}

TEST(DataFormatParse, ComparesAfterLowerCasing) {
  struct Case {
    std::string text;
    DataFormat format;
    std::string warned;  // lower-cased text in the warning; empty: no warning
  };
  // Spaces are not trimmed and "-" does not stand for "_", so " json" and "LE-BYTES" are unknown.
  // Lower-casing covers more than ASCII: the Kelvin sign turns into a plain "k" in the warning.
  const Case cases[] = {
      {"json", DataFormat::Json, ""},
      {"JSON", DataFormat::Json, ""},
      {"Le_BYTES", DataFormat::LeBytes, ""},
      {"postcard", DataFormat::Postcard, ""},
      {"PostCard", DataFormat::Postcard, ""},
      {"", DataFormat::Postcard, ""},
      {" json", DataFormat::Postcard, " json"},
      {"LE-BYTES", DataFormat::Postcard, "le-bytes"},
      {"JSÖN", DataFormat::Postcard, "jsön"},
      {"ΟΔΟΣ", DataFormat::Postcard, "οδος"},       // full lower-casing: final sigma
      {"\xE2\x84\xAA", DataFormat::Postcard, "k"},  // KELVIN SIGN
  };
  for (const auto& c : cases) {
    kivo::log::ScopedCapture cap(Level::Debug);
    EXPECT_EQ(parse_data_format(c.text), c.format) << c.text;
    if (c.warned.empty()) {
      // Recognised text logs nothing at Debug or above, and an explicit "postcard" is silent
      // although it equals the fallback.
      EXPECT_EQ(cap->lines().size(), 0u) << c.text;
    } else {
      // The warning quotes the lower-cased text, not what the caller passed.
      EXPECT_TRUE(cap->contains(Level::Warn, kLog, "Unknown data format '" + c.warned + "', defaulting to Postcard"))
          << c.text;
    }
  }
}

TEST(ResolveSchemaAndFormat, RewritesOnlyTopLevelJointCommandBytes) {
  struct Case {
    std::string path;
    std::uint16_t schema;
    std::string format;
    std::uint16_t want_schema;
    DataFormat want_format;
  };
  // The rewrite needs both the exact path "joint_command" and schema 0x0011. With 0x013A already
  // in place the rule does not fire, so the format text decides and the result is Postcard, not
  // LeBytes.
  const Case cases[] = {
      {"joint_command", 0x0011, "json", 0x013A, DataFormat::LeBytes},  // format text ignored
      {"joint_command", 0x0011, "", 0x013A, DataFormat::LeBytes},
      {"joint_command", 0x013A, "", 0x013A, DataFormat::Postcard},
      {"left/joint_command", 0x0011, "", 0x0011, DataFormat::Postcard},
      {"tactile", 0x0011, "JSON", 0x0011, DataFormat::Json},
  };
  for (const auto& c : cases) {
    const auto [schema, format] = resolve_schema_and_format(c.path, c.schema, c.format);
    EXPECT_EQ(schema, c.want_schema) << c.path;
    EXPECT_EQ(format, c.want_format) << c.path;
  }
}

TEST(CapabilityMapFromSummary, NumbersNodesAndResources) {
  // The six flags stand for get, set, subscribe, publish, execute and internal, in that order, as
  // the checks on access and internal below bear out.
  ZenohCapabilityEntry joint{"/joint_command", 0x0011, false, false, false, true, false, false, "", std::nullopt};
  ZenohCapabilityEntry states{
      "left/joint/states", 0x0100, true, false, true, false, false, true, "json", nlohmann::json{{"type", "object"}}};
  ZenohCapabilityEntry orphan{"right/x", 0x0003, true, true, false, false, true, false, "LE_BYTES", std::nullopt};
  ZenohCapabilityEntry left_cmd{"left/joint_command", 0x0011, false, false, false, true, false, false, "",
                                std::nullopt};
  // Ids are handed out from 1 in list order, separately for nodes and resources. That leaves node
  // id 0 for a resource whose path lies below no listed node.
  auto m = build_capability_map_from_summary({joint, states, orphan, left_cmd}, {{"/left"}, {"hub"}});

  // A summary has no node types, so this table stays empty and the nodes carry type id 0.
  EXPECT_TRUE(m.node_types.empty());
  ASSERT_EQ(m.nodes.size(), 2u);
  EXPECT_EQ(m.nodes.at(1), (ZenohNodeInfo{1, 0, "left"}));
  EXPECT_EQ(m.nodes.at(2), (ZenohNodeInfo{2, 0, "hub"}));

  ASSERT_EQ(m.resources.size(), 4u);
  const auto& a = m.resources[0];
  // The leading slash is stripped before the rewrite rule looks at the path; with "/joint_command"
  // unstripped, the schema check below would fail.
  EXPECT_EQ(a.path, "joint_command");
  EXPECT_EQ(a.resource_id, 1);
  EXPECT_EQ(a.node_id, 0);
  EXPECT_EQ(a.schema_id, 0x013A);
  EXPECT_EQ(a.data_format, DataFormat::LeBytes);
  EXPECT_EQ(a.access, kivo_core::access::kPublish);
  // The summary entry has no priority field, so the builder supplies this 2 itself.
  EXPECT_EQ(a.default_priority, 2);

  const auto& b = m.resources[1];
  EXPECT_EQ(b.resource_id, 2);
  // "left/joint/states" lies below "left", the first listed node, which was numbered 1.
  EXPECT_EQ(b.node_id, 1);
  EXPECT_EQ(b.access, kivo_core::access::kGet | kivo_core::access::kSubscribe);
  EXPECT_EQ(b.data_format, DataFormat::Json);
  EXPECT_TRUE(b.internal);
  EXPECT_EQ(b.json_schema, (nlohmann::json{{"type", "object"}}));

  const auto& c = m.resources[2];
  EXPECT_EQ(c.node_id, 0);  // no node "right"
  EXPECT_EQ(c.access, kivo_core::access::kGet | kivo_core::access::kSet | kivo_core::access::kExecute);
  EXPECT_EQ(c.data_format, DataFormat::LeBytes);

  EXPECT_EQ(m.resources[3].schema_id, 0x0011);  // only the top-level path is rewritten
  EXPECT_EQ(m.path_index.at("left/joint/states"), 2);
  EXPECT_EQ(m.path_index.size(), 4u);
}

TEST(ResolvePagedFormats, AppliesTheRewriteRuleOnly) {
  // With no node path in front, the first resource ends up at the top level, where the rewrite
  // applies. The second has the same schema under another path and shows that the path matters
  // too.
  auto m = build_capability_map({{1, {res(1, "joint_command", 8, 0x0011), res(2, "x", 1, 0x0011)}}}, {{0, 1, ""}});
  // Works in place on a finished map, because the rule needs the joined paths that the build
  // produces.
  resolve_paged_formats(m);
  EXPECT_EQ(m.resources[0].schema_id, 0x013A);
  EXPECT_EQ(m.resources[0].data_format, DataFormat::LeBytes);
  EXPECT_EQ(m.resources[1].schema_id, 0x0011);
  EXPECT_EQ(m.resources[1].data_format, DataFormat::Postcard);
}

class MergeCapabilityPages : public ::testing::Test {
 protected:
  // Wraps JSON text in the byte type that merge_capability_pages takes, one payload per page.
  static kivo::zenoh::Bytes page(std::string_view json) { return kivo::zenoh::Bytes::from_string(json); }
};

TEST_F(MergeCapabilityPages, HeaderFromFirstPageThatHasOne) {
  const std::vector<kivo::zenoh::Bytes> pages = {
      page(R"({"device_id":1,"resources":[{"path":"a"}],"nodes":[{"path":"n1"}]})"),
      page(
          R"({"device_id":2,"serial_number":"SN2","firmware_version":"2.0.0","uptime_s":9,"resources":[{"path":"b"}]})"),
      page(R"({"device_id":3,"serial_number":"SN3","flag":2,"resources":[{"path":"c"}],"nodes":[{"path":"n3"}]})"),
  };
  // The device fields come as a block from page two, the first with more than a device_id. Pages
  // one and three lend none of theirs, while lists are joined in page order.
  auto r = merge_capability_pages(pages);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->device_id, 2);
  EXPECT_EQ(r->serial_number, "SN2");
  EXPECT_EQ(r->firmware_version, "2.0.0");
  EXPECT_EQ(r->uptime_s, 9u);
  // Page three has a flag, but the header is not filled up from later pages.
  EXPECT_EQ(r->flag, std::nullopt);
  ASSERT_EQ(r->resources.size(), 3u);
  EXPECT_EQ(r->resources[0].path, "a");
  EXPECT_EQ(r->resources[1].path, "b");
  EXPECT_EQ(r->resources[2].path, "c");
  // Page two has no nodes key, which counts as no nodes and not as an error.
  ASSERT_EQ(r->nodes.size(), 2u);
  EXPECT_EQ(r->nodes[1].path, "n3");
}

TEST_F(MergeCapabilityPages, WithoutHeaderTheFirstPageSpeaks) {
  // Neither page has more than a device_id, so the merge falls back to the first.
  const std::vector<kivo::zenoh::Bytes> pages = {page(R"({"device_id":7})"), page(R"({"device_id":8})")};
  auto r = merge_capability_pages(pages);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->device_id, 7);
}

TEST_F(MergeCapabilityPages, Errors) {
  EXPECT_EQ(kivo_testing::error_of(merge_capability_pages({})),
            ClientError(ClientError::Protocol{"Zenoh capability response had no pages"}));

  // The first page parses, but a resource without a path in the second fails the whole merge; no
  // partial result comes back.
  const std::vector<kivo::zenoh::Bytes> pages = {page(R"({"device_id":1})"), page(R"({"resources":[{}]})")};
  auto r = merge_capability_pages(pages);
  ASSERT_FALSE(r.ok());
  const auto* p = r.error().get_if<ClientError::Protocol>();
  ASSERT_NE(p, nullptr);
  // rfind with position 0 is a prefix test, so whatever the parser adds after the field name is
  // left open.
  EXPECT_EQ(p->message.rfind("Failed to parse capability page: missing field `path`", 0), 0u) << p->message;
}

}  // namespace
}  // namespace kivo_client::capability
