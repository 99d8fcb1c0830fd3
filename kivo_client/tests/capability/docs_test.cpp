/*
 * Checks the capability documents in both directions: records written as JSON must match an exact
 * string, and text that is read must give the expected record or the expected error. Two helpers
 * lead into the reader, one that turns a failure into a test failure and one that hands the error
 * message back for comparison. Full records are also read back after writing, so writer and reader
 * must agree on names, order and defaults. The last tests go one step further, to the node types
 * taken from a page and to postcard bodies, which must end up as the same page records as JSON.
 */
#include "kivo_client/capability/docs.hpp"

#include <gtest/gtest.h>

namespace kivo_client {
namespace {

// Reads text that is expected to be valid. On an error the test is marked as failed with the text
// and position, and a default T is returned so that the remaining checks still run; T must
// therefore be default-constructible.
template <class T>
T parse(std::string_view text) {
  auto r = from_json<T>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(r).value() : T{};
}

// Returns the bare message without line and column. Text that is unexpectedly accepted gives
// "(parsed)", which matches none of the expected messages.
template <class T>
std::string parse_error(std::string_view text) {
  auto r = from_json<T>(text);
  return r.ok() ? "(parsed)" : r.error().message;
}

TEST(CapabilityDocs, SummaryWrittenForm) {
  ZenohCapabilityResponse summary;
  summary.device_id = 3;
  summary.firmware_version = "1.2.3";
  summary.serial_number = "SN\"1";
  // Optional fields without a value and empty lists are left out altogether, not written as null
  // or []. The quote inside the serial number is escaped.
  EXPECT_EQ(to_json(summary), R"({"device_id":3,"firmware_version":"1.2.3","serial_number":"SN\"1"})");

  summary.uptime_s = 42;
  summary.flag = kCapabilityPagesPostcard;
  ZenohCapabilityEntry entry;
  entry.path = "joint/states";
  // Written in decimal: 0x13A is 256 + 48 + 10 = 314.
  entry.schema_id = 0x13A;
  entry.can_get = true;
  entry.serde_format = "json";
  // "type" comes first here but second in the output, because nlohmann::json keeps object keys
  // sorted. The fields of the record itself keep their fixed order.
  entry.json_schema = nlohmann::json::parse(R"({"type":"object","maximum":1.5})");
  summary.resources = {entry};
  summary.nodes = {{"left"}};
  EXPECT_EQ(to_json(summary),
            R"({"device_id":3,"firmware_version":"1.2.3","serial_number":"SN\"1","uptime_s":42,"flag":2,)"
            R"("resources":[{"path":"joint/states","schema_id":314,"can_get":true,"can_set":false,"can_sub":false,)"
            R"("can_pub":false,"can_exec":false,"internal":false,"serde_format":"json",)"
            R"("json_schema":{"maximum":1.5,"type":"object"}}],"nodes":[{"path":"left"}]})");
  EXPECT_EQ(parse<ZenohCapabilityResponse>(to_json(summary)), summary);
}

TEST(CapabilityDocs, PageRoundTrips) {
  // The index comes before the total: this is page 1 of 3. The second resource has an empty path
  // and zeros, which are written out like any other value and not dropped as defaults.
  ZenohNodeTypePage types{1, 3, {{7, {{5, "x", 0x0B, 0x11, 4, true}, {6, "", 1, 0, 0, false}}}}};
  EXPECT_EQ(to_json(types),
            R"({"current_index":1,"total_count":3,"node_types":[{"type_id":7,"resources":[)"
            R"({"resource_id":5,"path":"x","access":11,"schema_id":17,"default_priority":4,"internal":true},)"
            R"({"resource_id":6,"path":"","access":1,"schema_id":0,"default_priority":0,"internal":false}]}]})");
  EXPECT_EQ(parse<ZenohNodeTypePage>(to_json(types)), types);

  ZenohNodeListPage nodes{0, 1, {{0, 0, "/"}, {1, 1, "left"}}};
  EXPECT_EQ(to_json(nodes), R"({"current_index":0,"total_count":1,"nodes":[{"node_id":0,"type_id":0,"path":"/"},)"
                            R"({"node_id":1,"type_id":1,"path":"left"}]})");
  EXPECT_EQ(parse<ZenohNodeListPage>(to_json(nodes)), nodes);
}

TEST(CapabilityDocs, DefaultsAndUnknownKeys) {
  // The unknown key "extra" is skipped together with its nested value, and the missing device_id
  // is no error.
  const auto s = parse<ZenohCapabilityResponse>(R"({"resources":[{"path":"a"}],"extra":{"deep":[1,2]}})");
  EXPECT_EQ(s.device_id, 0);
  EXPECT_EQ(s.firmware_version, "");
  EXPECT_FALSE(s.uptime_s.has_value());
  EXPECT_FALSE(s.flag.has_value());
  ASSERT_EQ(s.resources.size(), 1u);
  ZenohCapabilityEntry plain;
  plain.path = "a";
  // Equality with an entry that has only its path set covers the defaults of all other fields at
  // once.
  EXPECT_EQ(s.resources[0], plain);
  EXPECT_TRUE(s.nodes.empty());

  const auto r = parse<ZenohResourceInfo>(R"({"resource_id":1,"path":"p"})");
  // The default priority is 2 and not zero, unlike access on the next line.
  EXPECT_EQ(r.default_priority, 2);
  EXPECT_EQ(r.access, 0);
  // For an optional field, an explicit null reads the same as a missing key.
  EXPECT_EQ(parse<ZenohCapabilityEntry>(R"({"path":"p","json_schema":null})").json_schema, std::nullopt);
  EXPECT_EQ(parse<ZenohCapabilityResponse>(R"({"uptime_s":null,"flag":null})").uptime_s, std::nullopt);
}

// The array form gives the fields in order; missing trailing fields take their
// defaults unless they are required.
TEST(CapabilityDocs, SequenceForm) {
  EXPECT_EQ(parse<ZenohNodeInfo>(R"([3, 2, "left"])"), (ZenohNodeInfo{3, 2, "left"}));
  // Two elements are enough here: access and schema_id become 0, the priority 2 and internal
  // false.
  EXPECT_EQ(parse<ZenohResourceInfo>(R"([9, "x"])"), (ZenohResourceInfo{9, "x", 0, 0, 2, false}));
  // The fourth position is uptime_s, after device id, firmware version and serial number. Moving a
  // field in the record would change what such an array means.
  EXPECT_EQ(parse<ZenohCapabilityResponse>(R"([5, "fw", "SN", 10])").uptime_s, 10u);
  // The path is required and comes third, so two elements are too few. With four, the first three
  // are read and the rest is refused.
  EXPECT_EQ(parse_error<ZenohNodeInfo>(R"([3, 2])"), "invalid length 2, expected struct ZenohNodeInfo with 3 elements");
  EXPECT_EQ(parse_error<ZenohNodeInfo>(R"([3, 2, "a", 4])"), "trailing characters");
}

TEST(CapabilityDocs, Errors) {
  struct Case {
    std::string_view name;
    // Points to parse_error for one record type, so that a single table can cover several types.
    // Inside Case the member hides the parse() helper.
    std::string (*parse)(std::string_view);
    std::string_view text;
    std::string message;
  };
  // Duplicates are found across both names of a field, so serde_format and encoding together count
  // as one key given twice. Missing fields are reported in the order of the record: with only a
  // path, node_id is named; once that is present, type_id. Wrong types name the kind and value
  // found. The last rows test the integer ranges, with 256 one above the largest u8 and -1 below
  // zero.
  const Case cases[] = {
      {"both names", &parse_error<ZenohCapabilityEntry>, R"({"path":"a","serde_format":"json","encoding":"json"})",
       "duplicate field `serde_format`"},
      {"a key twice", &parse_error<ZenohNodeTypeEntry>, R"({"type_id":1,"type_id":2})", "duplicate field `type_id`"},
      {"node fields in order", &parse_error<ZenohNodeInfo>, R"({"path":"a"})", "missing field `node_id`"},
      {"node fields in order 2", &parse_error<ZenohNodeInfo>, R"({"node_id":1,"path":"a"})", "missing field `type_id`"},
      {"node fields in order 3", &parse_error<ZenohNodeInfo>, R"({"node_id":1,"type_id":1})", "missing field `path`"},
      {"entry path", &parse_error<ZenohCapabilityEntry>, R"({"schema_id":1})", "missing field `path`"},
      {"resource id", &parse_error<ZenohResourceInfo>, R"({"path":"a"})", "missing field `resource_id`"},
      {"summary shape", &parse_error<ZenohCapabilityResponse>, R"("text")",
       R"(invalid type: string "text", expected struct ZenohCapabilityResponse)"},
      {"entry shape", &parse_error<ZenohCapabilityResponse>, R"({"resources":[7]})",
       "invalid type: integer `7`, expected struct ZenohCapabilityEntry"},
      {"node entry shape", &parse_error<ZenohCapabilityResponse>, R"({"nodes":[true]})",
       "invalid type: boolean `true`, expected struct ZenohNodeEntry"},
      {"type page shape", &parse_error<ZenohNodeTypePage>, "1",
       "invalid type: integer `1`, expected struct ZenohNodeTypePage"},
      {"type entry shape", &parse_error<ZenohNodeTypePage>, R"({"node_types":["x"]})",
       R"(invalid type: string "x", expected struct ZenohNodeTypeEntry)"},
      {"resource shape", &parse_error<ZenohNodeTypeEntry>, R"({"type_id":1,"resources":[null]})",
       "invalid type: null, expected struct ZenohResourceInfo"},
      {"list shape", &parse_error<ZenohNodeListPage>, R"({"nodes":{"a":1}})", "invalid type: map, expected a sequence"},
      {"node shape", &parse_error<ZenohNodeListPage>, R"({"nodes":[1.5]})",
       "invalid type: floating point `1.5`, expected struct ZenohNodeInfo"},
      {"u8 range", &parse_error<ZenohNodeInfo>, R"({"node_id":1,"type_id":256,"path":"a"})",
       "invalid value: integer `256`, expected u8"},
      {"u16 sign", &parse_error<ZenohCapabilityResponse>, R"({"device_id":-1})",
       "invalid value: integer `-1`, expected u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.text), c.message) << c.name;
  // The other name of serde_format reads the same.
  EXPECT_EQ(parse<ZenohCapabilityEntry>(R"({"path":"a","encoding":"le_bytes"})"),
            parse<ZenohCapabilityEntry>(R"({"path":"a","serde_format":"le_bytes"})"));
  EXPECT_EQ(parse<ZenohCapabilityEntry>(R"({"path":"a","encoding":"le_bytes"})").serde_format, "le_bytes");
  // Positions are reported with the text.
  auto r = from_json<ZenohNodeInfo>("{\n  \"path\": \"a\"\n}");
  ASSERT_FALSE(r.ok());
  // The missing field is noticed only when the object closes, and that brace is the first
  // character of the third line.
  EXPECT_EQ(r.error().text(), "missing field `node_id` at line 3 column 1");
}

TEST(CapabilityDocs, JsonSchemaKeepsAnyValue) {
  const auto e = parse<ZenohCapabilityEntry>(
      R"({"path":"a","json_schema":{"type":"array","items":[{"minimum":-3},{"maximum":2.5}],"x":[true,null,"s"]}})");
  ASSERT_TRUE(e.json_schema.has_value());
  EXPECT_EQ(*e.json_schema,
            nlohmann::json::parse(R"({"type":"array","items":[{"minimum":-3},{"maximum":2.5}],"x":[true,null,"s"]})"));
  // nlohmann::json compares numbers by value, so -3 and -3.0 are equal and the comparison above
  // would not notice an integer that had become floating point.
  EXPECT_TRUE((*e.json_schema)["items"][0]["minimum"].is_number_integer());
}

TEST(CapabilityDocs, NodeTypePagePriorities) {
  // A JSON page: 7 reads as 2, 4 stays, a missing key is 2.
  const auto page =
      parse<ZenohNodeTypePage>(R"({"current_index":0,"total_count":1,"node_types":[{"type_id":1,"resources":[)"
                               R"({"resource_id":1,"path":"a","default_priority":7},)"
                               R"({"resource_id":2,"path":"b","default_priority":4},)"
                               R"({"resource_id":3,"path":"c"}]}]})");
  const auto types = take_node_types(page);
  ASSERT_EQ(types.size(), 1u);
  ASSERT_EQ(types[0].resources.size(), 3u);
  // A priority of 7 falls back to the default of 2, the same value as for the missing key, and is
  // not lowered to the nearest level.
  EXPECT_EQ(types[0].resources[0].default_priority, 2);
  EXPECT_EQ(types[0].resources[1].default_priority, 4);
  EXPECT_EQ(types[0].resources[2].default_priority, 2);
}

TEST(CapabilityDocs, PostcardPagesBecomeTheSameRecords) {
  namespace proto = kivo_core::proto;
  proto::NodeTypeRespBody types;
  types.total_count = 2;
  types.current_index = 1;
  proto::NodeTypeInfo info;
  info.type_id = 4;
  // The flag internal is set separately on the next line and must show up as the last field of the
  // record.
  auto res = kivo_core::ResourceInfo::make(9, "joint", 0x0B, 0x11, kivo_core::ResourcePriority::High);
  res.internal = true;
  info.resources.push_back(res);
  types.node_types.push_back(info);
  // The body was filled with total 2 and index 1, while the record lists the index first, hence
  // {1, 2}. ResourcePriority::High becomes the number 3.
  EXPECT_EQ(node_type_page_from_body(types), (ZenohNodeTypePage{1, 2, {{4, {{9, "joint", 0x0B, 0x11, 3, true}}}}}));

  proto::NodeListRespBody nodes;
  nodes.total_count = 1;
  // Adding a node reports whether it succeeded, so this is asserted before the page is compared.
  ASSERT_TRUE(nodes.nodes.push_back(proto::NodeInfo::make(2, 4, "left")));
  // The index was never set in this body and comes out as 0.
  EXPECT_EQ(node_list_page_from_body(nodes), (ZenohNodeListPage{0, 1, {{2, 4, "left"}}}));
}

}  // namespace
}  // namespace kivo_client
