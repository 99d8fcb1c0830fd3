/*
 * Checks how a hand skeleton is read from JSON into a HandModel. The two built-in documents come
 * first: their parsed values, their written layout and the inversion of the transmitter pose. The
 * reader tests then vary document A, as a tree through edited() or as text through replaced(), and
 * hand the result to parse_skeleton_json. A variant that reads has to give a model equal to
 * document A's, and a refused one has to name its fault and position. Json is the ordered kind,
 * since the key-order checks and the first-match replacements depend on member order.
 */
#include "kivo_caliber/skeleton.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/rotation.hpp"
#include "kivo_testing/caliber/caliber_test_models.hpp"

namespace kivo_caliber {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

TEST(SkeletonDocuments, AAndBAsTheirTablesSay) {
  const HandModel a = testing::document_model(false);
  const HandModel b = testing::document_model(true);
  for (const HandModel* m : {&a, &b}) {
    // Both documents state emfBase at (0, -30, -45) without rotation, and the model holds the
    // inverse, so the signs are turned here.
    EXPECT_EQ(m->emf_tx_pos, Eigen::Vector3d(0, 30, 45));
    EXPECT_EQ(m->emf_tx_rpy, Eigen::Vector3d(0, 0, 0));
    EXPECT_EQ(m->thumb.emf_rx_pos, Eigen::Vector3d(-2, -3, 15));
    EXPECT_EQ(m->thumb.emf_rx_rpy, Eigen::Vector3d(0, 0, -0.4));
    EXPECT_EQ(m->thumb.bones, (Bones{40, 34, 30}));
    const Bones bones[4] = {{44.1, 22.8, 26.0}, {45.5, 26.0, 27.5}, {45.7, 26.0, 26.8}, {33.0, 18.0, 26.0}};
    for (std::size_t f = 0; f < 4; ++f) {
      EXPECT_EQ(m->fingers[f].bones, bones[f]) << f;
      EXPECT_EQ(m->fingers[f].emf_rx_pos, Eigen::Vector3d(0, -5, 15)) << f;
      EXPECT_EQ(m->fingers[f].emf_rx_rpy, Eigen::Vector3d::Zero()) << f;
    }
  }
  EXPECT_EQ(a.thumb.meta_pos, Eigen::Vector3d(34.434, 0, -28.893));
  EXPECT_EQ(b.thumb.meta_pos, Eigen::Vector3d(16.66, 8.13, -17.017));
  EXPECT_EQ(a.fingers[0].meta_pos, Eigen::Vector3d(29.434, 0, -91.917));
  EXPECT_EQ(b.fingers[3].meta_pos, Eigen::Vector3d(-39.145, -0.761, -54.041));
}

// Both documents: two-space indentation, three decimals in every number,
// the members in their record order.
TEST(SkeletonDocuments, WrittenInFull) {
  for (const bool b : {false, true}) {
    const std::string text(builtin_skeleton_json(b));
    const Json doc = Json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"overrides", "meta", "metadata"}));
    keys.clear();
    for (const auto& [k, v] : doc["overrides"]["fingers"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"thumb", "index", "middle", "ring", "pinky"}));
    keys.clear();
    for (const auto& [k, v] : doc["overrides"]["fingers"]["ring"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"metacarpal", "bones", "coilOffset", "coilRPY"}));
    EXPECT_EQ(doc["meta"], Json::parse(R"({"hand":"right","data_dir":"data"})"));
    EXPECT_EQ(doc["metadata"], Json::parse(R"({"provenance":{"hand":"right","data_dir":"data"}})"));
    // The zeros are integers here and 0.000 in the document. The library compares numbers by value
    // across the two kinds, so they match.
    EXPECT_EQ(doc["overrides"]["fingers"]["thumb"]["metacarpal"]["rpy"], Json::parse("[0, -0.061, 0]"));
    // Indentation and trailing zeros are lost in parsing, so the layout is checked on the raw
    // text.
    EXPECT_THAT(text, HasSubstr("\n  \"overrides\": {\n    \"emfBase\": {\n      \"pos\": [0.000, -30.000, -45.000]"));
    EXPECT_THAT(text, HasSubstr("\"proximal\": 44.100,"));
    EXPECT_FALSE(doc["overrides"]["fingers"]["thumb"].contains("couplingK"));
  }
}

// The document places the transmitter base in the hand, while the model stores the hand in the
// transmitter's frame. The built-in pose has no rotation, so its inverse is a mere change of sign;
// this test sets a rotation about three axes, which also shows whether the position is turned
// along with it.
TEST(SkeletonDocuments, EmfBaseIsInverted) {
  Json doc = Json::parse(builtin_skeleton_json(false));
  doc["overrides"]["emfBase"]["pos"] = {12.0, -30.0, 7.5};
  doc["overrides"]["emfBase"]["rpy"] = {0.2, -0.4, 1.3};
  const auto m = parse_skeleton_json(doc.dump());
  ASSERT_TRUE(m) << m.error().text();
  const Eigen::Matrix4d product = pose_matrix(m->emf_tx_rpy, m->emf_tx_pos) *
                                  pose_matrix(Eigen::Vector3d(0.2, -0.4, 1.3), Eigen::Vector3d(12, -30, 7.5));
  EXPECT_LT((product - Eigen::Matrix4d::Identity()).cwiseAbs().maxCoeff(), 1e-12);
  // Inverting a second time has to give back the stated numbers. The angles can be compared one by
  // one because a pitch of -0.4 is far from a quarter turn, where roll and yaw stop being unique.
  const EmfBasePose back = emf_base_in_hand(*m);
  EXPECT_LT((back.pos - Eigen::Vector3d(12, -30, 7.5)).norm(), 1e-12);
  EXPECT_LT((back.rpy - Eigen::Vector3d(0.2, -0.4, 1.3)).norm(), 1e-12);
}

// The compact text of document A with `edit` applied to its tree.
template <class Edit>
std::string edited(Edit&& edit) {
  // Going through a tree limits what an edit can express: a repeated key or text after the value
  // has to be made with replaced() instead.
  Json doc = Json::parse(builtin_skeleton_json(false));
  edit(doc);
  return doc.dump();
}

// Replaces the first occurrence of `from` in `text`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  // Without the throw, a pattern that no longer occurs would leave the text as it was, and the
  // case would test plain document A.
  if (at == std::string::npos) throw std::runtime_error("no " + from);
  return text.replace(at, from.size(), to);
}

// dump() prints 40.000 as 40.0 and leaves out blanks, so patterns for replaced() have to be
// written in that form.
const std::string kCompactA = Json::parse(builtin_skeleton_json(false)).dump();
// The thumb comes first in the document but has a yaw of -0.4, so the first match of this text is
// the index finger's.
constexpr const char* kIndexRpy = R"("coilRPY":[0.0,0.0,0.0])";

struct ReadCase {
  const char* what;
  std::string text;
  const char* error;  // a part of the error, or nullptr when it reads
};

TEST(SkeletonReader, Cases) {
  // The return type is spelled out because a plain lambda would return a copy, and the edits would
  // then miss the document.
  auto fingers = [](Json& d) -> Json& { return d["overrides"]["fingers"]; };
  const ReadCase cases[] = {
      {"without meta and metadata", edited([](Json& d) { d.erase("meta"), d.erase("metadata"); }), nullptr},
      {"meta and metadata as null", edited([](Json& d) { d["meta"] = nullptr, d["metadata"] = nullptr; }), nullptr},
      {"a comment member anywhere", edited([&](Json& d) {
         // Unknown members named "comment" are skipped at the top level and inside a nested
         // record, whatever kind of value they hold.
         d["comment"] = {{"any", {1, 2}}};
         fingers(d)["index"]["bones"]["comment"] = "x";
       }),
       nullptr},
      {"index coilRPY as null", edited([&](Json& d) { fingers(d)["index"]["coilRPY"] = nullptr; }), nullptr},
      {"finger as [metacarpal, bones, coilOffset]", edited([&](Json& d) {
         Json& f = fingers(d)["index"];
         // The array is built from copies of the members before it replaces the object they came
         // from. Three values are enough, because the fourth, coilRPY, is optional.
         f = Json::array({f["metacarpal"], f["bones"], f["coilOffset"]});
       }),
       nullptr},
      {"thumb with cmcRotOffset and couplingK", edited([&](Json& d) {
         // These members are read, but the result still has to equal plain document A, so they
         // must not alter the compared model.
         fingers(d)["thumb"]["cmcRotOffset"] = 0.1;
         fingers(d)["thumb"]["couplingK"] = {{"K_FLEX", 1}, {"K_ABD", 0.5}, {"K_CROSS", 0}};
       }),
       nullptr},
      {"integers for numbers", replaced(kCompactA, R"("proximal":40.0)", R"("proximal":40)"), nullptr},
      {"whitespace after the value", kCompactA + " \n\t ", nullptr},
      {"both spellings", replaced(kCompactA, kIndexRpy, R"("coilRpy":[0,0,0],)" + std::string(kIndexRpy)),
       "duplicate field `coilRPY`"},
      {"a key twice", replaced(kCompactA, R"("proximal":40.0)", R"("proximal":40.0,"proximal":41.0)"),
       "duplicate field `proximal`"},
      {"finger as [metacarpal, bones]", edited([&](Json& d) {
         // Two values leave the required coilOffset out. The message speaks of 4 elements although
         // three would have been accepted.
         Json& f = fingers(d)["index"];
         f = Json::array({f["metacarpal"], f["bones"]});
       }),
       "invalid length 2, expected struct JsonFinger with 4 elements"},
      {"finger array too long", edited([&](Json& d) {
         Json& f = fingers(d)["index"];
         // The null fills the optional coilRPY, so the 1 is a fifth value. Too many values are
         // reported as trailing characters, too few as an invalid length.
         f = Json::array({f["metacarpal"], f["bones"], f["coilOffset"], nullptr, 1});
       }),
       "trailing characters"},
      {"pos of two numbers", edited([](Json& d) {
         d["overrides"]["emfBase"]["pos"] = {1, 2};
       }),
       "invalid length 2, expected an array of length 3"},
      {"pos of four numbers", edited([](Json& d) {
         d["overrides"]["emfBase"]["pos"] = {1, 2, 3, 4};
       }),
       "trailing characters"},
      {"couplingK without K_CROSS", edited([&](Json& d) {
         fingers(d)["thumb"]["couplingK"] = {{"K_FLEX", 1}, {"K_ABD", 0.5}};
       }),
       "missing field `K_CROSS`"},
      {"no pinky", edited([&](Json& d) { fingers(d).erase("pinky"); }), "missing field `pinky`"},
      {"no coilOffset", edited([&](Json& d) { fingers(d)["ring"].erase("coilOffset"); }), "missing field `coilOffset`"},
      {"text after the closing brace", kCompactA + " x", "trailing characters"},
      {"bones as a number", edited([&](Json& d) { fingers(d)["middle"]["bones"] = 5; }), "expected struct JsonBones"},
      {"the document as a string", "\"skeleton\"", "expected struct JsonSkeleton"},
      {"meta without hand", edited([](Json& d) {
         d["meta"] = {{"data_dir", "x"}};
       }),
       "missing field `hand`"},
      {"hand as a number", edited([](Json& d) { d["meta"]["hand"] = 1; }), "expected a string"},
      {"a required member as null", edited([&](Json& d) { fingers(d)["ring"]["bones"] = nullptr; }),
       "invalid type: null, expected struct JsonBones"},
      {"not JSON", "{\"overrides\": ", "EOF"},
  };
  const HandModel a = testing::document_model(false);
  for (const auto& c : cases) {
    const auto r = parse_skeleton_json(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      // Leaving out the index finger's coilRPY passes this comparison because its rotation is zero
      // in document A.
      EXPECT_EQ(*r, a) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      const std::string text = r.error().text();
      EXPECT_THAT(text, StartsWith("failed to parse skeleton JSON string: ")) << c.what;
      EXPECT_THAT(text, HasSubstr(c.error)) << c.what;
      // The position is appended after the message, also for faults of structure such as a missing
      // field.
      EXPECT_THAT(text, HasSubstr(" at line ")) << c.what;
    }
  }
  // The thumb's coil yaw of -0.4 goes with its coilRPY.
  for (const auto& absent : {edited([&](Json& d) { fingers(d)["thumb"]["coilRPY"] = nullptr; }),
                             edited([&](Json& d) { fingers(d)["thumb"].erase("coilRPY"); })}) {
    const auto r = parse_skeleton_json(absent);
    ASSERT_TRUE(r) << r.error().text();
    // Null and a missing member both mean no rotation. The index finger could not show this, as
    // its stated rotation is zero already.
    EXPECT_EQ(r->thumb.emf_rx_rpy, Eigen::Vector3d::Zero());
  }
}

// Every record may be an array of its members' values; an optional member
// given as null is absent, and "coilRpy" reads as "coilRPY".
TEST(SkeletonReader, PositionalFormAndAliases) {
  // The order is metacarpal as [pos, rpy], then bones, coilOffset and coilRPY.
  const std::string finger = R"([[[1,2,3],[0,0,0]],[10,20,30],[0.5,-4,15],[0.1,0.2,0.3]])";
  const std::string thumb = R"({"metacarpal":{"pos":[4,5,6],"rpy":[0,0,0]},"bones":[40,34,30],
      "coilOffset":[-2,-3,15],"coilRpy":[0,0,-0.4]})";
  // The thumb has two more optional members after coilRPY. The null skips one, and [1,2,3] gives
  // the three coupling factors by position.
  const std::string thumb_array = R"([[[4,5,6],[0,0,0]],[40,34,30],[-2,-3,15],[0,0,-0.4],null,[1,2,3]])";
  for (const auto& t : {thumb, thumb_array}) {
    // From the outside in: the document holds overrides and a null meta, with metadata left off
    // the end. Overrides holds emfBase and then the fingers, thumb first. The object and array
    // forms of the thumb have to give the same values.
    const std::string text =
        R"([[[[0,-30,-45],[0,0,0]],[)" + t + "," + finger + "," + finger + "," + finger + "," + finger + R"(]],null])";
    const auto r = parse_skeleton_json(text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->thumb.meta_pos, Eigen::Vector3d(4, 5, 6));
    EXPECT_EQ(r->thumb.emf_rx_rpy, Eigen::Vector3d(0, 0, -0.4));
    // Index 2 is the ring finger, since the thumb is kept apart from the four others.
    EXPECT_EQ(r->fingers[2].bones, (Bones{10, 20, 30}));
    EXPECT_EQ(r->fingers[3].emf_rx_pos, Eigen::Vector3d(0.5, -4, 15));
    EXPECT_EQ(r->fingers[3].emf_rx_rpy, Eigen::Vector3d(0.1, 0.2, 0.3));
    EXPECT_EQ(r->emf_tx_pos, Eigen::Vector3d(0, 30, 45));
  }
}

}  // namespace
}  // namespace kivo_caliber
