/*
 * Checks the JSON Schema draft-07 documents produced for schema ids, both as json values and as
 * exact printed text. The stages are also tested apart: root_schema_for builds a document whose
 * nested records are "$ref" links into "definitions", inline_root_schema turns those links into
 * copies, resolve_refs does such replacement inside a given value, and prefix_schema_title adjusts
 * the title. json_schema_for_id returns the finished document and json_schema_text prints it;
 * text_of chains these two for the text comparisons. Sweeps over the ids hold the type names, the
 * id list and the full collection against the single lookup.
 */
#include "kivo_core/json_schema.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kivo_core {
namespace {

using nlohmann::json;
namespace s = schemas;

// Both failure points map to marker strings instead of being dereferenced, so a failed comparison
// shows whether the lookup or the printing gave nothing.
std::string text_of(SchemaId id) {
  auto doc = json_schema_for_id(id);
  if (!doc) return "<none>";
  auto text = json_schema_text(*doc);
  return text ? *text : "<unprintable>";
}

// Calls f on every object nested anywhere inside value, the value excluded.
void for_each_nested_object(const json& value, const std::function<void(const json&)>& f) {
  // Iterating an nlohmann object yields its member values and iterating an array yields its
  // elements, so one loop serves both. Keys are not passed to f.
  for (const auto& member : value) {
    if (member.is_object()) f(member);
    // The guard ends the recursion: nlohmann iterates a number or string as a one-element range
    // holding itself, so descending into one would never stop.
    if (member.is_structured()) for_each_nested_object(member, f);
  }
}

// The value itself is tested first because for_each_nested_object leaves it out.
bool contains_member_anywhere(const json& value, const std::string& name) {
  if (value.is_object() && value.contains(name)) return true;
  bool found = false;
  // Or-ing with the earlier result keeps a hit from being overwritten by later objects; the walk
  // has no early exit.
  for_each_nested_object(value, [&](const json& o) { found = found || o.contains(name); });
  return found;
}

// A fragment without braces that the cases put right after "{". Keys print in sorted order and "$"
// sorts before the letters, so "$schema" comes first in a document.
constexpr const char* kDraft = R"("$schema":"http://json-schema.org/draft-07/schema#")";
// Used both as text, where 0.0 must appear literally, and parsed into a json value in
// ContainerFragments.
constexpr const char* kU8 = R"({"format":"uint8","minimum":0.0,"type":"integer"})";

struct TextCase {
  SchemaId id;
  std::string text;
};

// One test body serves two groups of cases, Scalars and Records. Comparing whole strings also pins
// key order, number spelling and escaping, which a comparison of json values would not see.
class DocumentText : public ::testing::TestWithParam<TextCase> {};

TEST_P(DocumentText, IsExact) { EXPECT_EQ(text_of(GetParam().id), GetParam().text); }

// Unsigned types carry a minimum of 0.0, while signed and floating ones have none and rely on
// "format" alone. In the array documents only the root has "$schema" and "title"; the schema under
// "items" has neither.
INSTANTIATE_TEST_SUITE_P(
    Scalars, DocumentText,
    ::testing::Values(
        TextCase{0x1, std::string("{") + kDraft +
                          R"(,"format":"uint8","minimum":0.0,"title":"kivo.uint8","type":"integer"})"},
        TextCase{0x2, std::string("{") + kDraft +
                          R"(,"format":"uint16","minimum":0.0,"title":"kivo.uint16","type":"integer"})"},
        TextCase{0x3, std::string("{") + kDraft +
                          R"(,"format":"uint32","minimum":0.0,"title":"kivo.uint32","type":"integer"})"},
        TextCase{0x4, std::string("{") + kDraft +
                          R"(,"format":"uint64","minimum":0.0,"title":"kivo.uint64","type":"integer"})"},
        TextCase{0x5, std::string("{") + kDraft + R"(,"format":"int8","title":"kivo.int8","type":"integer"})"},
        TextCase{0x6, std::string("{") + kDraft + R"(,"format":"int16","title":"kivo.int16","type":"integer"})"},
        TextCase{0x7, std::string("{") + kDraft + R"(,"format":"int32","title":"kivo.int32","type":"integer"})"},
        TextCase{0x8, std::string("{") + kDraft + R"(,"format":"int64","title":"kivo.int64","type":"integer"})"},
        TextCase{0x9, std::string("{") + kDraft + R"(,"format":"float","title":"kivo.float","type":"number"})"},
        TextCase{0xa, std::string("{") + kDraft + R"(,"format":"double","title":"kivo.double","type":"number"})"},
        TextCase{0xb, std::string("{") + kDraft + R"(,"title":"kivo.Boolean","type":"boolean"})"},
        TextCase{0xc, std::string("{") + kDraft + R"(,"title":"kivo.String","type":"string"})"},
        TextCase{0x11, std::string("{") + kDraft + R"(,"items":)" + kU8 +
                           R"(,"title":"kivo.Array_of_uint8","type":"array"})"},
        TextCase{
            0x12,
            std::string("{") + kDraft +
                R"(,"items":{"format":"uint16","minimum":0.0,"type":"integer"},"title":"kivo.Array_of_uint16","type":"array"})"},
        TextCase{0x13,
                 std::string("{") + kDraft +
                     R"(,"items":{"format":"int16","type":"integer"},"title":"kivo.Array_of_int16","type":"array"})"},
        TextCase{0x14,
                 std::string("{") + kDraft +
                     R"(,"items":{"format":"float","type":"number"},"title":"kivo.Array_of_float","type":"array"})"},
        TextCase{
            0x15,
            std::string("{") + kDraft +
                R"(,"items":{"format":"double","type":"number"},"title":"kivo.Array_of_double","type":"array"})"}));

// The second case shows a nested record written out in place: "header" holds its own properties
// and required list, but no title.
INSTANTIATE_TEST_SUITE_P(
    Records, DocumentText,
    ::testing::Values(
        // Properties and required names are sorted, not in declaration order.
        TextCase{0x11b, std::string("{") + kDraft + R"(,"properties":{"major":)" + kU8 + R"(,"minor":)" + kU8 +
                            R"(,"patch":)" + kU8 +
                            R"(},"required":["major","minor","patch"],"title":"kivo.HwVersion","type":"object"})"},
        TextCase{0x104, std::string("{") + kDraft +
                            R"(,"properties":{"data":{"items":{"format":"float","type":"number"},"type":"array"},)"
                            R"("header":{"properties":{"frame_id":{"type":"string"},)"
                            R"("seq":{"format":"uint32","minimum":0.0,"type":"integer"},)"
                            R"("timestamp_us":{"format":"uint64","minimum":0.0,"type":"integer"}},)"
                            R"("required":["frame_id","seq","timestamp_us"],"type":"object"}},)"
                            R"("required":["data","header"],"title":"kivo.EmfRawData","type":"object"})"},
        // Descriptions: line breaks escaped, non-ASCII written as UTF-8.
        TextCase{
            0x9001,
            std::string("{") + kDraft +
                R"(,"description":"Example 虚拟资源输出\n\n简单的示例输出类型，包含一条消息字符串。 用于验证虚拟资源框架的可行性。",)"
                R"("properties":{"message":{"description":"输出消息","type":"string"}},)"
                R"("required":["message"],"title":"kivo.ExampleOutput","type":"object"})"}));

TEST(JsonSchema, DocumentsExistExactlyForAssignedIds) {
  std::size_t count = 0;
  // The counter is wider than 16 bits because a 16-bit one would wrap from 0xffff to 0 and the
  // loop would never end.
  for (std::uint32_t i = 0; i <= 0xffff; ++i) {
    const auto id = static_cast<SchemaId>(i);
    const auto name = schema_type_name(id);
    // schema_type_name signals an id without a type by one of these two names, so the name table
    // decides here which ids must have a document.
    const bool assigned = name != "INVALID" && name != "Unknown";
    auto doc = json_schema_for_id(id);
    // ASSERT stops at the first mismatch, where EXPECT could print tens of thousands of failures.
    ASSERT_EQ(doc.has_value(), assigned) << "id " << i;
    if (doc) ++count;
  }
  // Adding or removing an assigned id changes this total, and the same number is repeated in
  // AllDocuments. The two ids after it pin one gap and one assigned id.
  EXPECT_EQ(count, 122u);
  EXPECT_FALSE(json_schema_for_id(0x107));
  EXPECT_TRUE(json_schema_for_id(0x158));
}

TEST(JsonSchema, EveryDocumentIsSelfContained) {
  for (auto id : assigned_schema_ids()) {
    SCOPED_TRACE(schema_type_name(id));
    // The document is taken by value because the optional is a temporary; a reference into it
    // would dangle after this statement. The dereference needs each id in assigned_schema_ids() to
    // have a document.
    auto doc = *json_schema_for_id(id);
    EXPECT_EQ(doc.at("$schema"), std::string(kJsonSchemaDraft07));
    EXPECT_TRUE(doc.at("title").get<std::string>().starts_with("kivo."));
    EXPECT_TRUE(doc.contains("type"));
    // This search includes the root, whereas the walk below leaves it out, since the root must
    // have "$schema" and "title".
    EXPECT_FALSE(contains_member_anywhere(doc, "$ref"));
    EXPECT_FALSE(contains_member_anywhere(doc, "definitions"));
    // Nested records carry neither "$schema" nor "title" (no field has either name).
    for_each_nested_object(doc, [](const json& o) {
      // The walk also visits the "properties" maps, whose keys are field names, so a record field
      // called "title" would fail here although the schema was right.
      EXPECT_FALSE(o.contains("$schema"));
      EXPECT_FALSE(o.contains("title"));
    });
  }
}

TEST(JsonSchema, TitleIsPrefixedSchemaName) {
  // at() returns a reference into a temporary optional, which lives until the end of the full
  // expression; that is enough for the comparison inside the macro.
  EXPECT_EQ(json_schema_for_id(0x1)->at("title"), "kivo.uint8");
  EXPECT_EQ(json_schema_for_id(0x8004)->at("title"), "kivo.FrameTransforms");
  EXPECT_EQ(json_schema_for_id(0x105)->at("title"), "kivo.ImuData");
  // schema_name gives the name without the prefix. A type argument becomes part of it, as
  // "_for_float" for a record template and "Array_of_double" for a sequence.
  EXPECT_EQ(schema_name<s::Quaternion<s::f32>>(), "Quaternion_for_float");
  EXPECT_EQ(schema_name<s::Vec<s::f64>>(), "Array_of_double");
}

TEST(JsonSchema, RootDocumentRefersToDefinitionsUntilInlined) {
  // This is the form before inlining: the title has no "kivo." yet, and the nested header is only
  // a link.
  json root = root_schema_for<s::EmfRawData>();
  EXPECT_EQ(root.at("title"), "EmfRawData");
  EXPECT_EQ(root.at("properties").at("header"), json({{"$ref", "#/definitions/FrameHeader"}}));
  // Only the nested record is listed under "definitions"; the root type is not.
  ASSERT_EQ(root.at("definitions").size(), 1u);
  EXPECT_EQ(root.at("definitions").at("FrameHeader"), schema_fields<s::FrameHeader>());

  json doc = inline_root_schema(root);
  EXPECT_FALSE(doc.contains("definitions"));
  // After inlining, the field equals what schema_fields gives for the record alone, so the copy
  // adds nothing of its own, such as a title.
  EXPECT_EQ(doc.at("properties").at("header"), schema_fields<s::FrameHeader>());
  // Inlining leaves the title as it was; the prefix is a separate step.
  EXPECT_EQ(doc.at("title"), "EmfRawData");
}

TEST(JsonSchema, NestedRecordsAreFullCopiesAtEveryUse) {
  const json vector3_f64 = json::parse(R"({"properties":{"x":{"format":"double","type":"number"},)"
                                       R"("y":{"format":"double","type":"number"},)"
                                       R"("z":{"format":"double","type":"number"}},)"
                                       R"("required":["x","y","z"],"type":"object"})");
  // The description is part of the generated document, so any change to its wording, spacing or
  // line breaks must be made here too.
  const std::string quaternion_description =
      "四元数（泛型精度）\n\n用于表示三维旋转，兼容 ROS geometry_msgs/Quaternion。 默认类型参数为 "
      "`f64`，`Quaternion<f32>` 用于 `Pose` 和 `FrameTransform`。";
  // Both precisions share one description and differ only in "format", so the expected value is
  // built from the format name.
  auto quaternion = [&](const char* format) {
    const json number = {{"format", format}, {"type", "number"}};
    return json{{"description", quaternion_description},
                {"properties", {{"w", number}, {"x", number}, {"y", number}, {"z", number}}},
                {"required", {"w", "x", "y", "z"}},
                {"type", "object"}};
  };

  auto imu = *json_schema_for_id(0x105);
  // A reference is fine here because imu is a named copy that outlives it.
  const auto& props = imu.at("properties");
  EXPECT_EQ(props.at("angular_velocity"), vector3_f64);
  EXPECT_EQ(props.at("linear_acceleration"), vector3_f64);
  EXPECT_EQ(props.at("orientation"), quaternion("double"));
  EXPECT_EQ(props.at("angular_velocity"), schema_fields<s::Vector3F64>());  // the generator's own form agrees

  // Two levels deep: EmfPose -> Pose -> Quaternion<f32>.
  auto emf_pose = *json_schema_for_id(0x8002);
  // "position" is a fixed-size array, shown by equal maxItems and minItems of 3. The quaternion
  // keeps its description at this depth as well.
  const json pose = {
      {"properties",
       {{"orientation", quaternion("float")},
        {"position",
         {{"items", {{"format", "float"}, {"type", "number"}}}, {"maxItems", 3}, {"minItems", 3}, {"type", "array"}}}}},
      {"required", {"orientation", "position"}},
      {"type", "object"}};
  EXPECT_EQ(emf_pose.at("properties").at("pose"), pose) << emf_pose.at("properties").at("pose").dump();
}

TEST(JsonSchema, ContainerFragments) {
  // Each case looks at one spot of a large document through a JSON pointer, so unrelated fields
  // can change without touching it.
  struct Case {
    SchemaId id;
    const char* pointer;
    json expected;
  };
  const json f32 = {{"format", "float"}, {"type", "number"}};
  const json u8 = json::parse(kU8);
  const json cases_joint_command = schema_fields<s::JointCommand>();
  // In nlohmann's brace notation a list becomes an object only if each element is a pair starting
  // with a string; otherwise it is an array. So {"integer", "null"} and {"error_code"} are arrays.
  // The nullable field has "null" among its types and is absent from "required". Names sort by
  // byte value: "tim12" precedes "tim1_cc" because "2" is below "_".
  const Case cases[] = {
      {0x13b,
       "/properties/joints",
       {{"items", cases_joint_command}, {"maxItems", 20}, {"minItems", 20}, {"type", "array"}}},
      {0x116, "/properties/joints", {{"items", schema_fields<s::JointEntry>()}, {"type", "array"}}},
      {0x8002,
       "/properties/pose/properties/position",
       {{"items", f32}, {"maxItems", 3}, {"minItems", 3}, {"type", "array"}}},
      {0x10b, "/properties/data", {{"items", u8}, {"type", "array"}}},
      {0x11a, "/properties/fingers/maxItems", 5},
      {0x11a, "/properties/fingers/items/properties/transfer_stats/minItems", 5},
      {0x11a, "/properties/fingers/items/properties/nodes/items", schema_fields<s::NodeDiagnostics>()},
      {0x159, "/properties/healthy_sec/type", {"integer", "null"}},
      {0x159, "/required", {"error_code"}},
      {0x226, "/required", {"adc2", "spi1", "spi2", "task", "tim12", "tim1_cc", "usart1", "window_total"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(schema_type_name(c.id)) + c.pointer);
    // at() throws when the pointer leads nowhere, so a missing member fails the test instead of
    // comparing as null.
    EXPECT_EQ(json_schema_for_id(c.id)->at(json::json_pointer(c.pointer)), c.expected);
  }
}

TEST(JsonSchema, NumberForms) {
  // Unsigned minimum is a float written 0.0; array bounds are integers.
  const std::string text = text_of(0x8002);
  // The comma straight after the first 3 rules out a bound printed as 3.0.
  EXPECT_NE(text.find(R"("maxItems":3,"minItems":3)"), std::string::npos) << text;
  const std::string all = text_of(0x11a);
  EXPECT_NE(all.find(R"("minimum":0.0)"), std::string::npos);
  // An integer zero would be followed by a comma or a closing brace, so these two searches cover
  // both. They need the text because nlohmann treats 0 and 0.0 as equal values.
  EXPECT_EQ(all.find(R"("minimum":0,)"), std::string::npos);
  EXPECT_EQ(all.find(R"("minimum":0})"), std::string::npos);
}

TEST(JsonSchema, TextEscapesOnlyWhatJsonRequires) {
  json doc = {{"description", "q\" b\\ \b\t\n\f\r \x01\x1f \x7f é"}};
  auto text = json_schema_text(doc);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"description\":\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f é\"}");

  // The byte 0xff never occurs in UTF-8, so there is no valid text to return and the result is
  // empty.
  auto bad = json_schema_text(json{{"description", "\xff"}});
  EXPECT_FALSE(bad);
}

TEST(JsonSchema, TitleRule) {
  struct Case {
    json title;
    json expected;
  };
  // The prefix is added unless the title already starts with "kivo." including the dot, with case
  // significant. So "kivo" becomes "kivo.kivo" and "Kivo.X" becomes "kivo.Kivo.X". A title that is
  // not a string stays as it is.
  const Case cases[] = {
      {"HwVersion", "kivo.HwVersion"}, {"kivo.HwVersion", "kivo.HwVersion"},
      {"kivo", "kivo.kivo"},           {"", "kivo."},
      {"Kivo.X", "kivo.Kivo.X"},       {42, 42},
  };
  for (const auto& c : cases) {
    json doc = {{"title", c.title}, {"type", "object"}};
    prefix_schema_title(doc);
    EXPECT_EQ(doc.at("title"), c.expected) << c.title;
  }
  // A document without a title must not gain one.
  json untitled = {{"type", "object"}};
  prefix_schema_title(untitled);
  EXPECT_EQ(untitled, json({{"type", "object"}}));
}

TEST(JsonSchema, ResolveRefsEdgeCases) {
  // A refers to B, which tests links inside a copied definition, and Self refers to itself, which
  // would expand forever without a stop.
  const json defs = {
      {"A", {{"type", "object"}, {"properties", {{"b", {{"$ref", "#/definitions/B"}}}}}}},
      {"B", {{"type", "integer"}, {"description", "from B"}}},
      {"Self", {{"type", "object"}, {"properties", {{"me", {{"$ref", "#/definitions/Self"}, {"x", 1}}}}}}},
  };
  json value = {
      {"a", {{"$ref", "#/definitions/A"}}},
      // The referring object's other members fill in, the copy's own win.
      {"b", {{"$ref", "#/definitions/B"}, {"description", "mine"}, {"format", "f"}}},
      {"self", {{"$ref", "#/definitions/Self"}}},
      {"missing", {{"$ref", "#/definitions/Nope"}, {"inner", {{"$ref", "#/definitions/B"}}}}},
      {"foreign", {{"$ref", "other.json#/B"}}},
      {"number", {{"$ref", 7}}},
      {"list", json::array({{{"$ref", "#/definitions/B"}}})},
  };
  // The set is passed through the recursion and must come back empty. A leftover entry could block
  // a later use of the same definition; B is expanded four times here with this one set.
  std::set<std::string> expanding;
  resolve_refs(value, defs, expanding);
  EXPECT_TRUE(expanding.empty());

  const json b = defs.at("B");
  // The copy of A had a link of its own, and that is resolved too.
  EXPECT_EQ(value.at("a"), json({{"type", "object"}, {"properties", {{"b", b}}}}));
  EXPECT_EQ(value.at("b"), json({{"type", "integer"}, {"description", "from B"}, {"format", "f"}}));
  // A record inside itself only loses its "$ref".
  EXPECT_EQ(value.at("self"), json({{"type", "object"}, {"properties", {{"me", {{"x", 1}}}}}}));
  // An unknown definition keeps its "$ref", yet the members beside it are still visited, so
  // "inner" is replaced.
  EXPECT_EQ(value.at("missing"), json({{"$ref", "#/definitions/Nope"}, {"inner", b}}));
  // Links into another document and links that are not strings stay untouched.
  EXPECT_EQ(value.at("foreign"), json({{"$ref", "other.json#/B"}}));
  EXPECT_EQ(value.at("number"), json({{"$ref", 7}}));
  EXPECT_EQ(value.at("list"), json::array({b}));
}

TEST(JsonSchema, CallsReturnIndependentValues) {
  auto first = json_schema_for_id(0x105);
  auto second = json_schema_for_id(0x105);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  (*first)["title"] = "changed";
  // The third call comes after the change to first, so it would show the altered title if calls
  // shared one stored document.
  EXPECT_EQ(json_schema_for_id(0x105)->at("title"), "kivo.ImuData");
  EXPECT_EQ(second->at("title"), "kivo.ImuData");
}

TEST(JsonSchema, AllDocuments) {
  const auto all = all_json_schemas();
  EXPECT_EQ(all.size(), 122u);
  for (auto id : assigned_schema_ids()) {
    // The check must stop this test before at(), which throws for a missing key.
    ASSERT_TRUE(all.contains(id)) << id;
    EXPECT_EQ(all.at(id), *json_schema_for_id(id)) << id;
  }
}

}  // namespace
}  // namespace kivo_core
