/*
 * Checks how YAML text and a hand side become a resolved configuration, and which message comes
 * back when they cannot. Most cases append lines to a minimal valid document, so the outcome
 * depends on those lines alone. load runs parsing and then resolution, and the tests tell the two
 * kinds of failure apart by the error's type or by its prefix. The last tests cover template
 * expansion on its own and the two built-in documents.
 */
#include "kivo_retargeting/config.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "builtin_documents.hpp"

namespace kivo_retargeting {
namespace {

// A document with the required keys only; cases add their own lines.
const std::string kOptimizer = R"(optimizer:
  type: TopoOptimizer
  urdf_path: "hand/{hand_side}.urdf"
  link_naming:
    prefix: "{hand_side}_"
    palm: palm
    fingers: [a, b, c, d, e]
    link1: "{finger}_1"
    link2: "{finger}_2"
    pip: "{finger}_3"
    dip: "{finger}_4"
    tip: "{finger}_tip"
)";

// Parsing does not depend on the side; only resolution receives it. An error from either step
// comes back as the same type.
kivo::Result<ResolvedConfig, RetargetError> load(const std::string& text, HandSide side = HandSide::Right) {
  auto raw = parse_raw_config(text);
  if (!raw) return kivo::err(std::move(raw).error());
  return resolve_config(std::move(raw).value(), side);
}

std::string error_text(const std::string& text, HandSide side = HandSide::Right) {
  auto r = load(text, side);
  // The marker contains none of the expected messages, so a document that resolves by mistake
  // fails the search and shows up in the test output.
  return r ? std::string("<resolved>") : r.error().to_string();
}

// Pins the default values. A change to a default in the library must be made here too, since the
// doubles are compared exactly.
TEST(RetargetConfig, NoRetargetSectionTakesEveryDefault) {
  auto r = load(kOptimizer);
  ASSERT_TRUE(r) << r.error().to_string();
  const ResolvedConfig& c = r.value();
  EXPECT_EQ(c.lp_alpha, 0.2);
  EXPECT_EQ(c.rotation_deg, (Vec3d{0, 0, 0}));
  EXPECT_EQ(c.wrist_offset_m, (Vec3d{0, 0, 0}));
  EXPECT_EQ(c.thumb_offset_m, (Vec3d{0, 0, 0}));
  EXPECT_EQ(c.pinch, (PinchAttractor{false, 0.009, 0.0015}));
  EXPECT_EQ(c.topo.first_frame_stage1_maxeval, 50u);
  EXPECT_EQ(c.topo.later_frame_stage1_maxeval, 10u);
  EXPECT_EQ(c.topo.first_frame_stage2_maxeval, 80u);
  EXPECT_EQ(c.topo.later_frame_stage2_maxeval, 50u);
  EXPECT_EQ(c.topo.topo_distance_scale, 30.0);
  EXPECT_FALSE(c.topo.thumb_free);
  EXPECT_EQ(c.topo.lambda_antirev, 0.0);
  EXPECT_EQ(c.topo.lambda_smooth, 2.5);
  // The path keeps its placeholder after resolution, while the link names below are expanded.
  EXPECT_EQ(c.urdf_path, "hand/{hand_side}.urdf");
  // Prefix `{hand_side}_` gives "right_", then "palm" is added. For tips the finger is filled in
  // as well: index 4 is e, so "right_" and "e_tip" make "right_e_tip".
  EXPECT_EQ(c.palm_link, "right_palm");
  EXPECT_EQ(c.tip_links[4], "right_e_tip");
  EXPECT_EQ(c.link2_links[0], "right_a_2");
}

// Each case: the lines after `retarget:`, and the expected lp_alpha,
// stage-1 first-frame budget and pinch threshold, or the expected message.
struct ValueCase {
  // Shown by SCOPED_TRACE, so a failing row can be found by its name.
  const char* name;
  const char* retarget;
  const char* error;  // nullptr: resolves
  // These three repeat the library's defaults, so a row states only what it changes. As they are
  // positional, a row that sets the budget must write 0.2 first.
  double lp_alpha = 0.2;
  std::uint64_t budget = 50;
  double threshold = 0.009;
};

TEST(RetargetConfig, ValueKinds) {
  // Empty and null differ: `pinch:` takes the defaults, `pinch: ~` is an error. Quotes turn a
  // number into text, and a block scalar counts as a number only with the matching tag. The three
  // prefixed budgets all spell 50: 3*16+2, 6*8+2 and 32+16+2. The largest accepted budget is 2^64
  // - 1, and one more no longer fits. An anchor may sit under a key that is otherwise ignored,
  // such as `x: &a 0.4`, and still supply lp_alpha.
  const ValueCase cases[] = {
      {"empty retarget takes defaults", "", nullptr},
      {"null retarget", " ~\n", "expected struct RetargetSection"},
      {"empty pinch takes defaults", "  pinch:\n", nullptr},
      {"null pinch", "  pinch: ~\n", "expected struct PinchAttractor"},
      {"quoted float", "  lp_alpha: \"0.2\"\n", "expected a 64-bit float"},
      {"single-quoted float", "  lp_alpha: '0.2'\n", "expected a 64-bit float"},
      {"integer as float", "  lp_alpha: 1\n", nullptr, 1.0},
      {"exponent", "  lp_alpha: 1.0e-4\n", nullptr, 1.0e-4},
      {"plus sign", "  lp_alpha: +0.5\n", nullptr, 0.5},
      {"second sign", "  lp_alpha: +-0.5\n", "expected a 64-bit float"},
      {"word inf", "  lp_alpha: inf\n", "expected a 64-bit float"},
      {"word nan", "  lp_alpha: nan\n", "expected a 64-bit float"},
      {"overflow", "  lp_alpha: 1e400\n", "overflows a 64-bit float"},
      {"float tagged block", "  lp_alpha: !!float |\n    0.75\n", nullptr, 0.75},
      {"untagged block", "  lp_alpha: |\n    0.75\n", "expected a 64-bit float"},
      {"budget as float", "  topo:\n    first_frame_stage1_maxeval: 50.0\n", "expected a 64-bit unsigned integer"},
      {"budget hex", "  topo:\n    first_frame_stage1_maxeval: 0x32\n", nullptr, 0.2, 50},
      {"budget octal", "  topo:\n    first_frame_stage1_maxeval: 0o62\n", nullptr, 0.2, 50},
      {"budget binary", "  topo:\n    first_frame_stage1_maxeval: 0b110010\n", nullptr, 0.2, 50},
      {"budget plus", "  topo:\n    first_frame_stage1_maxeval: +7\n", nullptr, 0.2, 7},
      {"budget leading zero", "  topo:\n    first_frame_stage1_maxeval: 010\n", "expected a 64-bit unsigned"},
      {"budget negative", "  topo:\n    first_frame_stage1_maxeval: -1\n", "expected a 64-bit unsigned"},
      {"budget max", "  topo:\n    first_frame_stage1_maxeval: 18446744073709551615\n", nullptr, 0.2,
       18446744073709551615ull},
      {"budget too large", "  topo:\n    first_frame_stage1_maxeval: 18446744073709551616\n",
       "does not fit in 64 bits"},
      {"budget quoted", "  topo:\n    first_frame_stage1_maxeval: \"50\"\n", "expected a 64-bit unsigned"},
      {"int tagged block", "  topo:\n    first_frame_stage1_maxeval: !!int |\n      9\n", nullptr, 0.2, 9},
      {"misspelt key ignored", "  topo:\n    lambda_lapp: 10\n", nullptr},
      {"unknown nested key ignored", "  extra: {a: [1, {b: c}], d: ~}\n", nullptr},
      {"alias followed", "  pinch: &p\n    threshold_m: 0.02\n  other: *p\n", nullptr, 0.2, 50, 0.02},
      {"alias as value", "  x: &a 0.4\n  lp_alpha: *a\n", nullptr, 0.4},
      {"duplicate key", "  lp_alpha: 0.1\n  lp_alpha: 0.3\n", "duplicate field `lp_alpha`"},
      {"by hand without right", "  mediapipe_rotation_by_hand:\n    left: {z: 1.0}\n", "missing field `right`"},
      {"bool yes", "  pinch:\n    enabled: yes\n", "expected a boolean"},
      {"offset of two", "  wrist_offset_cm: [1, 2]\n", "invalid length 2, expected an array of length 3"},
      {"pinch as list", "  pinch: [1]\n", "expected struct PinchAttractor"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The appended lines carry their own indent, which places them inside `retarget`. With no
    // lines at all the section is an empty value.
    auto r = load(kOptimizer + "retarget:\n" + c.retarget);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<RetargetError::Yaml>());
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
      // rfind with position 0 matches only at the start, so this checks the message's prefix.
      EXPECT_EQ(r.error().to_string().rfind("yaml parse error: ", 0), 0u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r.value().lp_alpha, c.lp_alpha);
    EXPECT_EQ(r.value().topo.first_frame_stage1_maxeval, c.budget);
    EXPECT_EQ(r.value().pinch.threshold_m, c.threshold);
    // No row sets lambda_lap, so it must keep its default. This is what shows that the misspelt
    // `lambda_lapp: 10` has no effect.
    EXPECT_EQ(r.value().topo.lambda_lap, 150.0);
  }
}

TEST(RetargetConfig, InfinitiesAndNotANumber) {
  // Infinity is accepted in three spellings and may carry a sign; not-a-number has three spellings
  // and no signed form.
  const std::pair<const char*, double> cases[] = {
      {".inf", INFINITY},   {".Inf", INFINITY},   {".INF", INFINITY}, {"+.inf", INFINITY}, {"-.inf", -INFINITY},
      {"-.Inf", -INFINITY}, {"-.INF", -INFINITY}, {".nan", NAN},      {".NaN", NAN},       {".NAN", NAN},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto r = load(kOptimizer + "retarget:\n  lp_alpha: " + text + "\n");
    ASSERT_TRUE(r) << r.error().to_string();
    // NaN is not equal to itself, so EXPECT_EQ would fail even on the right result.
    if (std::isnan(expected)) EXPECT_TRUE(std::isnan(r.value().lp_alpha));
    else EXPECT_EQ(r.value().lp_alpha, expected);
  }
  // strtod itself would accept `infinity`, so this holds only while the text is checked before the
  // conversion.
  EXPECT_NE(error_text(kOptimizer + "retarget:\n  lp_alpha: infinity\n").find("expected a 64-bit float"),
            std::string::npos);
  EXPECT_NE(error_text(kOptimizer + "retarget:\n  lp_alpha: -.nan\n").find("expected a 64-bit float"),
            std::string::npos);
}

// The rotation for one hand replaces the general one as a whole. For the left hand only z is
// given, so x is 0.0 and not the 5.0 of `mediapipe_rotation`. Offsets are written in centimetres
// and resolved to metres: 1, 2, 3 become 0.01, 0.02, 0.03.
TEST(RetargetConfig, RotationAndOffsets) {
  auto r = load(kOptimizer + R"(retarget:
  mediapipe_rotation: {x: 5.0}
  mediapipe_rotation_by_hand:
    left: {z: -90.0}
    right: {x: 1, y: 2, z: 3}
  wrist_offset_cm: [1, 2, 3]
  thumb_offset_cm: ~
)",
                HandSide::Left);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r.value().rotation_deg, (Vec3d{0.0, 0.0, -90.0}));
  EXPECT_EQ(r.value().wrist_offset_m, (Vec3d{0.01, 0.02, 0.03}));
  // `~` is allowed for an offset and gives zeros, unlike for `pinch`, where it is an error.
  EXPECT_EQ(r.value().thumb_offset_m, (Vec3d{0, 0, 0}));
  // Both hands must be listed even if one is used; `{}` is enough for the other.
  auto right =
      load(kOptimizer + "retarget:\n  mediapipe_rotation_by_hand:\n    left: {}\n    right: {x: 1, y: 2, z: 3}\n");
  ASSERT_TRUE(right) << right.error().to_string();
  EXPECT_EQ(right.value().rotation_deg, (Vec3d{1, 2, 3}));
  // Without rotations by hand, the general one applies.
  auto both_sides = load(kOptimizer + "retarget:\n  mediapipe_rotation: {y: 7.5}\n", HandSide::Left);
  ASSERT_TRUE(both_sides);
  EXPECT_EQ(both_sides.value().rotation_deg, (Vec3d{0, 7.5, 0}));
}

TEST(RetargetConfig, DocumentShapeErrors) {
  // These texts stand alone, without the minimal document. A comment by itself starts no YAML
  // document, so it counts as empty text. `optimizer:` passes as a mapping without entries and
  // fails on its first required field, while `optimizer: ~` fails on its type. `[1]` is a legal
  // YAML key but cannot name a field.
  const std::pair<const char*, std::string> cases[] = {
      {"", "empty text"},
      {"# only a comment\n", "empty text"},
      {"optimizer: {}\n", "missing field `type`"},
      {"optimizer:\n", "missing field `type`"},
      {"retarget: {}\n", "missing field `optimizer`"},
      {"optimizer: ~\n", "expected struct OptimizerSection"},
      {"- 1\n", "expected struct RawConfig"},
      {"{[1]: 2}\n", "expected field identifier"},
      {"optimizer: [\n", "yaml parse error: "},
      {"a: *missing\n", "unknown anchor 'missing'"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_NE(error_text(text).find(expected), std::string::npos) << error_text(text);
  }
  // Each half would resolve alone; the second `---` is what fails.
  const std::string two = kOptimizer + "---\n" + kOptimizer;
  EXPECT_NE(error_text(two).find("more than one YAML document"), std::string::npos) << error_text(two);
  // The mapping and the 100 brackets would make 101 open collections. They are never closed, so
  // the depth limit must stop the parse before the end of the text does.
  std::string deep = "a: ";
  for (int i = 0; i < 100; ++i) deep += "[";
  EXPECT_NE(error_text(deep).find("nesting deeper than"), std::string::npos);
}

// prefix, palm and tip are put in quotes because a template that starts with `{` would otherwise
// be read as a YAML mapping. type and fingers go in bare, so fingers can be a list or nothing at
// all.
std::string with_naming(const std::string& type, const std::string& fingers, const std::string& prefix,
                        const std::string& palm, const std::string& tip) {
  return "optimizer:\n  type: " + type + "\n  urdf_path: u\n  link_naming:\n    prefix: \"" + prefix +
         "\"\n    palm: \"" + palm + "\"\n    fingers: " + fingers +
         "\n    link1: l1\n    link2: l2\n    pip: p\n    dip: d\n    tip: \"" + tip + "\"\n";
}

TEST(RetargetConfig, ResolutionErrors) {
  const std::string five = "[a, b, c, d, e]";
  // The first row also has only four fingers, yet expects the message about the type: the type is
  // checked first, and its case matters. `{finger}` is refused in the prefix, which belongs to no
  // single finger, and the message quotes the prefix alone, without the palm name.
  const std::pair<std::string, const char*> cases[] = {
      {with_naming("topooptimizer", "[a, b, c, d]", "", "p", "t"),
       "config error: unsupported optimizer.type 'topooptimizer': only TopoOptimizer is ported"},
      {with_naming("TopoOptimizer", "[a, b, c, d]", "", "p", "t"),
       "config error: link_naming.fingers must list exactly 5 fingers (thumb..pinky), got 4"},
      {with_naming("TopoOptimizer", "[a, b, c, d, e, f]", "", "p", "t"),
       "config error: link_naming.fingers must list exactly 5 fingers (thumb..pinky), got 6"},
      {with_naming("TopoOptimizer", five, "{hand_side}_{finger}", "p", "t"),
       "config error: '{finger}' not allowed in template '{hand_side}_{finger}' here"},
      {with_naming("TopoOptimizer", five, "", "{side}_palm", "t"),
       "config error: unsupported placeholder '{side}' in template '{side}_palm'"},
      {with_naming("TopoOptimizer", five, "", "p", "{finger_tip"),
       "config error: unclosed '{' in template '{finger_tip'"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(expected);
    auto r = load(text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<RetargetError::Config>());
    // Compares the whole message, so a change of wording in the library breaks these rows.
    EXPECT_EQ(r.error().to_string(), expected);
  }
  // A `fingers` key with no value reads as an empty list, so the failure comes from resolution
  // with a count of 0 and not from parsing.
  auto empty_fingers = load(with_naming("TopoOptimizer", "", "", "p", "t"));
  ASSERT_FALSE(empty_fingers);
  EXPECT_EQ(empty_fingers.error().to_string(),
            "config error: link_naming.fingers must list exactly 5 fingers (thumb..pinky), got 0");
}

TEST(RetargetConfig, TemplateExpansion) {
  // expected holds the expanded text in the first table and the error message in the second.
  struct Case {
    const char* templ;
    const char* side;
    const char* finger;  // nullptr: none
    const char* expected;
  };
  // `{hand_side[0]}` is the first letter of the side, so "left" gives "l" and then "left". An
  // empty side has no first letter and gives nothing. A `}` with no opening brace is plain text.
  const Case ok[] = {
      {"{hand_side[0]}{hand_side}", "left", nullptr, "lleft"},
      {"a}b", "left", nullptr, "a}b"},
      {"{hand_side}_{finger}_x", "right", "index", "right_index_x"},
      {"{hand_side[0]}_", "", nullptr, "_"},
      {"plain", "right", nullptr, "plain"},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.templ);
    auto r = expand_template(c.templ, c.side, c.finger ? std::optional<std::string_view>(c.finger) : std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), c.expected);
  }
  // A placeholder runs from the first `{` to the next `}` and doubling the brace is no escape, so
  // `{{hand_side}` is reported whole. Names are case-sensitive. `{finger}` is known, but needs a
  // finger to be passed.
  const Case bad[] = {
      {"{{hand_side}", "left", nullptr, "unsupported placeholder '{{hand_side}' in template '{{hand_side}'"},
      {"x{}", "left", nullptr, "unsupported placeholder '{}' in template 'x{}'"},
      {"{Finger}", "left", "a", "unsupported placeholder '{Finger}' in template '{Finger}'"},
      {"ok{hand_side}{", "left", nullptr, "unclosed '{' in template 'ok{hand_side}{'"},
      {"{hand_side}/{finger}", "left", nullptr, "'{finger}' not allowed in template '{hand_side}/{finger}' here"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.templ);
    auto r = expand_template(c.templ, c.side, c.finger ? std::optional<std::string_view>(c.finger) : std::nullopt);
    ASSERT_FALSE(r);
    // expand_template returns the bare text; the prefix "config error: " appears only on errors
    // that come through load.
    EXPECT_EQ(r.error(), c.expected);
  }
}

// Loads one document for the right hand and the other for the left. Link names carry "r_" in the
// first and the whole word "left_" in the second, so both ways of writing the side are covered.
TEST(RetargetConfig, BuiltInDocuments) {
  auto hand2 = load(std::string(assets::hand2_topo_yaml()), HandSide::Right);
  ASSERT_TRUE(hand2) << hand2.error().to_string();
  const ResolvedConfig& h2 = hand2.value();
  EXPECT_EQ(h2.palm_link, "r_wrist");
  EXPECT_EQ(h2.tip_links, (std::array<std::string, 5>{"r_thumb_tip", "r_index_finger_tip", "r_middle_finger_tip",
                                                      "r_ring_finger_tip", "r_pinky_tip"}));
  EXPECT_EQ(h2.link1_links[0], "r_thumb_proximal_abd");
  EXPECT_EQ(h2.dip_links[4], "r_pinky_distal");
  EXPECT_EQ(h2.urdf_path, "kivo_hand_2/{hand_side}.urdf");
  EXPECT_EQ(h2.rotation_deg, (Vec3d{0.0, 0.0, -90.0}));
  EXPECT_EQ(h2.topo.lambda_thumb_rel, 0.5);
  EXPECT_EQ(h2.topo.thumb_rel_off_rad, 0.50);
  EXPECT_EQ(h2.topo.thumb_rel_skip_proximal, 2u);

  auto hand1 = load(std::string(assets::hand1_topo_yaml()), HandSide::Left);
  ASSERT_TRUE(hand1) << hand1.error().to_string();
  const ResolvedConfig& h1 = hand1.value();
  EXPECT_EQ(h1.palm_link, "left_palm_link");
  EXPECT_EQ(h1.link1_links,
            (std::array<std::string, 5>{"left_finger1_link1", "left_finger2_link1", "left_finger3_link1",
                                        "left_finger4_link1", "left_finger5_link1"}));
  EXPECT_EQ(h1.tip_links[0], "left_finger1_tip_link");
  EXPECT_EQ(h1.dip_links[4], "left_finger5_link4");
  EXPECT_EQ(h1.rotation_deg, (Vec3d{0, 0, 0}));
  // Filled by position, so the values must follow the order in which TopoConfig declares its
  // fields. Swapping two fields of the same type there would still compile and give them each
  // other's numbers.
  const TopoConfig expected_topo{1.0,  150.0, 0.1, 0.01, 50,  1,    80,   10, 1.0e-4,
                                 1e-8, 50.0,  0.0, true, 5.0, 0.35, 0.80, 1,  20.0};
  EXPECT_EQ(h1.topo, expected_topo);
  EXPECT_EQ(h1.pinch, (PinchAttractor{true, 0.009, 0.0015}));
  EXPECT_EQ(h1.lp_alpha, 0.2);
  EXPECT_EQ(h1.wrist_offset_m, (Vec3d{0, 0, 0}));
}

}  // namespace
}  // namespace kivo_retargeting
