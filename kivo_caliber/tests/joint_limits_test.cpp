/*
 * Checks how the joint-limit document becomes per-finger ranges: degrees in the JSON, radians in
 * JointLimits, with the four_finger table shared by fingers 1 to 4. The first test pins the
 * built-in values, and the second edits copies of that document to cover defaults, ignored fields
 * and refusals. Bad input comes back as an error text, not as a throw.
 */
#include "kivo_caliber/joint_limits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "builtin_documents.hpp"

namespace kivo_caliber {
namespace {

// The ranges are compared exactly, so the reader's conversion has to round just as degrees * kDeg
// does.
constexpr double kDeg = 0.017453292519943295;

TEST(JointLimits, BuiltInDocument) {
  const JointLimits& l = builtin_joint_limits();
  EXPECT_EQ(l.finger(1)[2].lower, 0.008726646259971648);                             // index pip
  EXPECT_EQ(l.finger(0)[0], (JointRange{-0.7853981633974483, 0.7853981633974483}));  // thumb cmc_rot
  // The table in degrees: thumb cmc_rot, cmc_flex, cmc_abd, mcp, ip; the
  // fingers mcp_flex, mcp_abd, pip, dip.
  const double thumb[5][2] = {{-45, 45}, {-35, 50}, {-65, 60}, {-15, 100}, {-15, 95}};
  const double finger[4][2] = {{-10, 89.5}, {-35, 45}, {0.5, 89.5}, {0.5, 89.5}};
  ASSERT_EQ(l.finger(0).size(), 5u);
  for (std::size_t j = 0; j < 5; ++j) {
    EXPECT_EQ(l.finger(0)[j], (JointRange{thumb[j][0] * kDeg, thumb[j][1] * kDeg})) << j;
  }
  for (std::size_t f = 1; f < 5; ++f) {
    ASSERT_EQ(l.finger(f).size(), 4u);
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_EQ(l.finger(f)[j], (JointRange{finger[j][0] * kDeg, finger[j][1] * kDeg})) << f << "/" << j;
    }
  }
  const auto doc = nlohmann::json::parse(assets::joint_limits_json());
  EXPECT_EQ(doc["unit"], "degrees");
  EXPECT_TRUE(doc["description"].is_string());
}

TEST(JointLimits, ReadingRules) {
  auto doc = nlohmann::json::parse(assets::joint_limits_json());
  // A missing cmc_rot is a quarter turn either way; unit is not read.
  doc["thumb"].erase("cmc_rot");
  // The values are still converted from degrees after this change: 1 and 2 below become kDeg and 2
  // * kDeg.
  doc["unit"] = "radians";
  doc["four_finger"]["dip"] = {{"lower", 1}, {"upper", 2}};
  const auto r = joint_limits_from_json(doc);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->finger(0)[0], (JointRange{-0.7853981633974483, 0.7853981633974483}));
  for (std::size_t f = 1; f < 5; ++f) EXPECT_EQ(r->finger(f)[3], (JointRange{kDeg, 2 * kDeg}));

  struct Bad {
    const char* what;
    nlohmann::json doc;
    const char* error;
  };
  // Each call parses a fresh copy, so a bad document has just the one fault its row names.
  auto without = [&](const char* group, const char* joint, const char* key) {
    auto d = nlohmann::json::parse(assets::joint_limits_json());
    d[group][joint].erase(key);
    return d;
  };
  auto text_bound = nlohmann::json::parse(assets::joint_limits_json());
  // A number written as text is refused, not converted, and gives the same message as a missing
  // bound.
  text_bound["thumb"]["ip"]["upper"] = "95";
  auto no_group = nlohmann::json::parse(assets::joint_limits_json());
  no_group.erase("four_finger");
  const Bad bad[] = {
      {"no upper", without("four_finger", "pip", "upper"), "`four_finger.pip` has no numeric `upper`"},
      {"no lower", without("thumb", "mcp", "lower"), "`thumb.mcp` has no numeric `lower`"},
      {"text bound", text_bound, "`thumb.ip` has no numeric `upper`"},
      {"no four_finger", no_group, "missing object `four_finger`"},
      {"an array", nlohmann::json::array(), "not an object"},
  };
  for (const auto& b : bad) {
    const auto e = joint_limits_from_json(b.doc);
    ASSERT_FALSE(e) << b.what;
    EXPECT_THAT(e.error(), ::testing::HasSubstr(b.error)) << b.what;
  }
  // The text breaks off after a key, which tests the parse failure apart from the content checks
  // above.
  const auto not_json = joint_limits_from_str("{\"thumb\": ");
  ASSERT_FALSE(not_json);
  EXPECT_THAT(not_json.error(), ::testing::HasSubstr("not JSON"));
  EXPECT_TRUE(joint_limits_from_str(assets::joint_limits_json()));
}

}  // namespace
}  // namespace kivo_caliber
