/*
 * Checks the functions that work on URDF as text: number formatting and parsing, mirroring a hand
 * in y, finding an element's block, and moving the root between transmitter and wrist. They edit
 * the text in place instead of writing a parsed tree back, so the tests compare exact strings,
 * down to blanks and untouched parts. kTxBase is the common input, and it has to stay in
 * transmitter-base form because the re-root tests search it for fixed pieces. Mirroring twice and
 * re-rooting there and back have to return to the start, apart from how numbers and blanks are
 * written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "kivo_caliber/rotation.hpp"
#include "kivo_caliber/urdf_mirror.hpp"
#include "kivo_caliber/urdf_reroot.hpp"
#include "kivo_caliber/urdf_text.hpp"
#include "kivo_formats/urdf/urdf.hpp"

namespace kivo_caliber {
namespace {

using ::testing::HasSubstr;

// A hand in transmitter-base form, cut down to the elements the re-root and
// the mirror meet: the transmitter, its joint to the wrist, the wrist with a
// palm line, one thumb joint with a nail-like visual.
const std::string kTxBase =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<robot name=\"right_hand\">\n"
    "  <link name=\"emf_tx\">\n"
    "    <visual name=\"emf_tx_body\">\n"
    "      <geometry>\n"
    "        <box size=\"0.020 0.005 0.021\" />\n"
    "      </geometry>\n"
    "    </visual>\n"
    "  </link>\n"
    "  <joint name=\"emf_tx_to_wrist\" type=\"fixed\">\n"
    "    <parent link=\"emf_tx\" />\n"
    "    <child link=\"wrist\" />\n"
    "    <origin xyz=\"0.0000000000 0.0300000000 0.0450000000\" rpy=\"0.0000000000 0.0000000000 0.0000000000\" />\n"
    "  </joint>\n"
    "  <link name=\"wrist\">\n"
    "    <visual name=\"wrist_palm_0\">\n"
    "      <origin xyz=\"0.0200000000 0.0000000000 -0.0145000000\" rpy=\"3.1415926536 0.9434881345 3.1415926536\" />\n"
    "      <geometry>\n"
    "        <cylinder radius=\"0.0015\" length=\"0.0494064773\" />\n"
    "      </geometry>\n"
    "    </visual>\n"
    "  </link>\n"
    "  <link name=\"thumb_metacarpal\">\n"
    "    <visual name=\"thumb_nail\">\n"
    "      <origin xyz=\"0 -0.002 0\" rpy=\"-1.5707963268 0 0\" />\n"
    "    </visual>\n"
    "  </link>\n"
    "  <joint name=\"thumb_cmc_rot\" type=\"revolute\">\n"
    "    <parent link=\"wrist\" />\n"
    "    <child link=\"thumb_metacarpal\" />\n"
    "    <origin xyz=\"0 0 0\" />\n"
    "    <axis xyz=\"0 0 1\" />\n"
    "    <limit lower=\"-3.1415926536\" upper=\"3.1415926536\" effort=\"1.0\" velocity=\"1.0\" />\n"
    "  </joint>\n"
    "</robot>";

TEST(UrdfNumbers, TenDecimalsWithoutNegativeZero) {
  struct Case {
    double x;
    const char* text;
  };
  // Negative zero itself loses its sign, but -1e-11 keeps it: the value is not zero, only its ten
  // printed decimals are. The infinite and NaN cases pin the spelling for values that have no
  // decimals.
  const Case cases[] = {
      {0.03, "0.0300000000"},
      {-0.0, "0.0000000000"},
      {-1e-11, "-0.0000000000"},
      {-1.5707963267948966, "-1.5707963268"},
      {123.456, "123.4560000000"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_urdf_number(c.x), c.text);
  EXPECT_EQ(format_urdf_vec3(Eigen::Vector3d(0, -0.03, 0.045)), "0.0000000000 -0.0300000000 0.0450000000");
  // An absent vector stays absent, so a caller can tell a missing attribute from one that states
  // zeros.
  EXPECT_EQ(format_urdf_vec3(std::nullopt), std::nullopt);
}

TEST(UrdfNumbers, ParseVec3) {
  // Tabs, line feeds and repeated blanks all separate numbers, and blanks at either end do not
  // count as components.
  const auto ok = parse_urdf_vec3("  1.5\t-2e-3\n 0 ");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, Eigen::Vector3d(1.5, -2e-3, 0));
  // A wrong count repeats the text it was given, while a bad number names the one word that
  // failed.
  EXPECT_EQ(parse_urdf_vec3("0 1").error(), "expected 3 components, got 2: 0 1");
  EXPECT_EQ(parse_urdf_vec3("").error(), "expected 3 components, got 0: ");
  EXPECT_EQ(parse_urdf_vec3("0 1 2 3").error(), "expected 3 components, got 4: 0 1 2 3");
  EXPECT_THAT(parse_urdf_vec3("0 word 1").error(), ::testing::StartsWith("parse word: "));
  // The whole word has to be a number; a leading digit as in 1x is not enough.
  EXPECT_THAT(parse_urdf_vec3("0 1x 1").error(), ::testing::StartsWith("parse 1x: "));
}

TEST(UrdfMirror, OriginsAndName) {
  const auto m = mirror_urdf_y(kTxBase);
  ASSERT_TRUE(m) << m.error();
  EXPECT_THAT(*m, HasSubstr("<robot name=\"left_hand\">"));
  EXPECT_THAT(*m, HasSubstr("<origin xyz=\"0.0000000000 -0.0300000000 0.0450000000\" "
                            "rpy=\"0.0000000000 0.0000000000 0.0000000000\" />"));
  // The nail's origin shows the rule: y changes from -0.002 to 0.002 and roll from -1.5707963268
  // to 1.5707963268, while x, z and pitch keep their signs. Yaw turns like roll, which the next
  // test covers.
  EXPECT_THAT(*m, HasSubstr("<origin xyz=\"0.0000000000 0.0020000000 0.0000000000\" "
                            "rpy=\"1.5707963268 0.0000000000 0.0000000000\" />"));
  // An origin without rpy gets none added; its xyz is merely printed anew.
  EXPECT_THAT(*m, HasSubstr("<origin xyz=\"0.0000000000 0.0000000000 0.0000000000\" />"));
  // Axes, limits, box sizes and names stay.
  EXPECT_THAT(*m, HasSubstr("<axis xyz=\"0 0 1\" />"));
  EXPECT_THAT(*m,
              HasSubstr("<limit lower=\"-3.1415926536\" upper=\"3.1415926536\" effort=\"1.0\" velocity=\"1.0\" />"));
  // The test for a left hand looks for the exact tag text. Single quotes, or a blank before the
  // closing bracket, already make it answer no.
  EXPECT_TRUE(is_left_hand_urdf(*m));
  EXPECT_FALSE(is_left_hand_urdf(kTxBase));
  EXPECT_FALSE(is_left_hand_urdf("<robot name='left_hand'>"));
  EXPECT_FALSE(is_left_hand_urdf("<robot name=\"left_hand\" >"));

  // Twice: the geometry and the name come back; the values re-printed.
  const auto twice = mirror_urdf_y(*m);
  ASSERT_TRUE(twice);
  EXPECT_THAT(*twice, HasSubstr("<robot name=\"right_hand\">"));
  EXPECT_THAT(*twice, HasSubstr("<origin xyz=\"0.0000000000 -0.0020000000 0.0000000000\" "
                                "rpy=\"-1.5707963268 0.0000000000 0.0000000000\" />"));
  const auto a = kivo_formats::urdf::parse_urdf(kTxBase);
  const auto b = kivo_formats::urdf::parse_urdf(*twice);
  ASSERT_TRUE(a && b);
  // The parsed joints are compared because the texts differ in how they print numbers, such as 0
  // against 0.0000000000.
  EXPECT_EQ(a->joints, b->joints);
}

// S R S with S = diag(1, -1, 1) for the rotation an origin states.
TEST(UrdfMirror, IsTheReflectionOfEveryPose) {
  // No component is zero, so a wrong sign in any of the six would show.
  const Eigen::Vector3d rpy(0.3, -0.7, 1.1), xyz(0.01, 0.02, -0.03);
  const std::string text = "<origin xyz=\"" + *format_urdf_vec3(xyz) + "\" rpy=\"" + *format_urdf_vec3(rpy) + "\"/>";
  const auto m = mirror_urdf_y(text);
  ASSERT_TRUE(m) << m.error();
  // Three numbers of twelve characters and two blanks make 38. A minus sign adds one, so (0.01,
  // -0.02, -0.03) takes 40 and loses its last two digits here. That leaves the value as it is,
  // because inputs with one or two decimals end in zeros.
  const std::string xyz_text = m->substr(m->find("xyz=\"") + 5, 38);
  const std::string rpy_text = m->substr(m->find("rpy=\"") + 5, 38);
  const Eigen::Matrix3d s = Eigen::Vector3d(1, -1, 1).asDiagonal();
  // The mirrored angles have to describe S R S. Multiplying by S on one side alone would give a
  // reflection, which no roll, pitch and yaw can state.
  EXPECT_LT((rpy_matrix(*parse_urdf_vec3(rpy_text)) - s * rpy_matrix(rpy) * s).norm(), 1e-9);
  EXPECT_LT((*parse_urdf_vec3(xyz_text) - s * xyz).norm(), 1e-10);
}

TEST(UrdfMirror, LeftAloneAndFailures) {
  struct Case {
    const char* what;
    std::string text;
    const char* result;  // the text after mirroring, or the error
    bool fails;
  };
  // An origin is mirrored when it is one self-closing tag with xyz first and then at most rpy; the
  // first four cases miss that form and come back unchanged. Origins with both attributes are
  // handled in a first pass and those with xyz alone in a second. So in "first pass before the
  // second" the bad b is reported although the faulty xyz="1" stands earlier in the text.
  const Case cases[] = {
      {"rpy before xyz", R"(<origin rpy="0 0 1" xyz="0 1 0" />)", R"(<origin rpy="0 0 1" xyz="0 1 0" />)", false},
      {"empty xyz", R"(<origin xyz="" />)", R"(<origin xyz="" />)", false},
      {"with an end tag", R"(<origin xyz="0 1 0"></origin>)", R"(<origin xyz="0 1 0"></origin>)", false},
      {"further attributes", R"(<origin xyz="0 1 0" rpy="0 0 0" name="o" />)",
       R"(<origin xyz="0 1 0" rpy="0 0 0" name="o" />)", false},
      {"xyz of two numbers", R"(<origin xyz="0 1" rpy="0 0 0" />)", "expected 3 components, got 2: 0 1", true},
      {"rpy with a word", R"(<origin xyz="0 1 2" rpy="0 up 0" />)", "parse up: invalid float literal", true},
      {"earliest of the first pass", R"(<origin xyz="0 1 2" rpy="a 0 0" /><origin xyz="0 1" rpy="0 0 0" />)",
       "parse a: invalid float literal", true},
      {"first pass before the second", R"(<origin xyz="1" /><origin xyz="0 1 2" rpy="b 0 0" />)",
       "parse b: invalid float literal", true},
      {"second pass", R"(<origin xyz="0 1 2" rpy="0 0 0"/><origin xyz="1 2" />)", "expected 3 components, got 2: 1 2",
       true},
  };
  for (const auto& c : cases) {
    const auto m = mirror_urdf_y(c.text);
    if (c.fails) {
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error(), c.result) << c.what;
    } else {
      ASSERT_TRUE(m) << c.what << ": " << m.error();
      EXPECT_EQ(*m, c.result) << c.what;
    }
  }
}

TEST(UrdfReroot, FindBlock) {
  const std::string t = "<a>\n  <link name=\"wrist_palm_0\" />\n  <link name=\"wrist\" >x</link>\n<link name=\"e\" />";
  // The search has to match the whole quoted name, or it would stop at wrist_palm_0, which stands
  // earlier in the text.
  const auto w = find_xml_block(t, "link", "wrist");
  ASSERT_TRUE(w);
  // A block takes in the indentation before the tag and the line feed after it, so cutting it out
  // or moving it leaves the other lines intact.
  EXPECT_EQ(t.substr(w->start, w->end - w->start), "  <link name=\"wrist\" >x</link>\n");
  const auto e = find_xml_block(t, "link", "e");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->end, t.size());  // the last block, without a line feed after it
  EXPECT_EQ(t.substr(e->start), "<link name=\"e\" />");
  const auto p = find_xml_block(t, "link", "wrist_palm_0");
  ASSERT_TRUE(p);
  EXPECT_EQ(t.substr(p->start, p->end - p->start), "  <link name=\"wrist_palm_0\" />\n");
  // Name and tag have to agree: there is a link called wrist but no joint of that name.
  EXPECT_FALSE(find_xml_block(t, "joint", "wrist"));
  // A tag that is not finished, or an element without its end tag, gives no block instead of one
  // that runs to the end of the text.
  EXPECT_FALSE(find_xml_block("<link name=\"open\" ", "link", "open"));
  EXPECT_FALSE(find_xml_block("<link name=\"open\">", "link", "open"));
}

TEST(UrdfReroot, ToWristBaseAndBack) {
  const auto w = reroot_to_wrist_base(kTxBase);
  ASSERT_TRUE(w) << w.error().to_string();
  // The root link has to come first, so the wrist moves up to the place directly below the robot
  // tag.
  const std::string expected_head =
      "<?xml version='1.0' encoding='utf-8'?>\n"
      "<robot name=\"right_hand\">\n"
      "  <link name=\"wrist\">\n";
  EXPECT_EQ(w->substr(0, expected_head.size()), expected_head);
  const std::string joint =
      "  </link>\n"
      "  <joint name=\"emf_tx_base_fixed\" type=\"fixed\">\n"
      "    <parent link=\"wrist\" />\n"
      "    <child link=\"emf_tx_base\" />\n"
      "    <origin xyz=\"0.0000000000 -0.0300000000 -0.0450000000\" rpy=\"0.0000000000 0.0000000000 "
      "0.0000000000\"/>\n"
      "  </joint>\n"
      "  <link name=\"emf_tx_base\">\n"
      "    <visual name=\"emf_tx_body\">\n";
  // The joint is turned round: wrist becomes the parent, the transmitter link is renamed and
  // follows its joint, and the origin is inverted from (0, 0.03, 0.045) to (0, -0.03, -0.045).
  EXPECT_THAT(*w, HasSubstr(joint));
  // Everything after the moved elements is byte-equal.
  const std::string tail = kTxBase.substr(kTxBase.find("  <link name=\"thumb_metacarpal\">"));
  EXPECT_EQ(w->substr(w->size() - tail.size()), tail);
  const auto back = reroot_to_tx_base(*w);
  ASSERT_TRUE(back) << back.error().to_string();
  // The template's order and names; the new origin lost only its blank.
  std::string expected = kTxBase;
  const std::string old_origin =
      "<origin xyz=\"0.0000000000 0.0300000000 0.0450000000\" rpy=\"0.0000000000 0.0000000000 0.0000000000\" />";
  // The written origin has no blank before its closing slash, so the expected text differs from
  // the input at this one place.
  expected.replace(expected.find(old_origin), old_origin.size(),
                   "<origin xyz=\"0.0000000000 0.0300000000 0.0450000000\" rpy=\"0.0000000000 0.0000000000 "
                   "0.0000000000\"/>");
  EXPECT_EQ(*back, expected);
}

TEST(UrdfReroot, InvertsAnyOrigin) {
  const std::string from =
      "<origin xyz=\"0.0000000000 0.0300000000 0.0450000000\" rpy=\"0.0000000000 0.0000000000 0.0000000000\" />";
  std::string text = kTxBase;
  // A quarter turn about z makes the inverse more than a change of sign: -R^T (1, 0, 0) is (-cos,
  // sin, 0), which is (0, 1, 0) up to rounding, and the yaw becomes -pi/2.
  text.replace(text.find(from), from.size(), "<origin xyz=\"1 0 0\" rpy=\"0 0 1.5707963267948966\" />");
  const auto w = reroot_to_wrist_base(text);
  ASSERT_TRUE(w) << w.error().to_string();
  // x is -cos(pi/2) = -6e-17 after the inversion: printed with its sign.
  EXPECT_THAT(*w, HasSubstr("<origin xyz=\"-0.0000000000 1.0000000000 0.0000000000\" rpy=\"0.0000000000 0.0000000000 "
                            "-1.5707963268\"/>"));
  // A joint without origin inverts to zeros.
  text = kTxBase;
  text.replace(text.find(from), from.size(), "");
  const auto z = reroot_to_wrist_base(text);
  ASSERT_TRUE(z);
  EXPECT_THAT(*z, HasSubstr("<origin xyz=\"0.0000000000 0.0000000000 0.0000000000\" rpy=\"0.0000000000 0.0000000000 "
                            "0.0000000000\"/>"));
}

TEST(UrdfReroot, Failures) {
  // The dereference relies on the re-root of kTxBase succeeding, which ToWristBaseAndBack checks.
  const std::string wrist_base = *reroot_to_wrist_base(kTxBase);
  std::string no_tx_link = wrist_base;
  const auto tx = find_xml_block(no_tx_link, "link", "emf_tx_base");
  // The joint still names emf_tx_base as its child, so the joint is found and the failure comes
  // later, when its link's block is looked up.
  no_tx_link.erase(tx->start, tx->end - tx->start);
  std::string other_child = kTxBase;
  // 22 is the length of the child element being replaced. The joint keeps its expected name but
  // now leads to another link, and this has to count as a missing joint.
  other_child.replace(other_child.find("<child link=\"wrist\" />"), 22, "<child link=\"thumb_metacarpal\" />");
  struct Case {
    const char* what;
    kivo::Result<std::string, RerootError> result;
    const char* variant;
    const char* text;
  };
  // The first two cases show that a re-root is not repeatable: text already in the wanted form
  // lacks the joint that the function starts from, and is refused instead of being returned as it
  // is.
  const Case cases[] = {
      {"tx-base text to tx base", reroot_to_tx_base(kTxBase), "MissingJoint",
       "missing expected joint 'emf_tx_base_fixed' — input URDF is not in wrist-base form"},
      {"wrist-base text to wrist base", reroot_to_wrist_base(wrist_base), "MissingJoint",
       "missing expected joint 'emf_tx_to_wrist' — input URDF is not in tx-base form"},
      {"no emf_tx_base link", reroot_to_tx_base(no_tx_link), "BlockNotFound",
       "XML block boundary not found for link 'emf_tx_base'"},
      {"not URDF", reroot_to_wrist_base("not a document"), "UrdfParse", "URDF parse failed"},
      {"not a robot", reroot_to_wrist_base("<model />"), "UrdfParse", "URDF parse failed"},
      {"joint with another child", reroot_to_wrist_base(other_child), "MissingJoint",
       "missing expected joint 'emf_tx_to_wrist' — input URDF is not in tx-base form"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().name(), c.variant) << c.what;
    // Both kinds of unreadable input give the same fixed text, so the parser's own detail is not
    // part of to_string().
    EXPECT_EQ(c.result.error().to_string(), c.text) << c.what;
  }
  // A transmitter link on one self-closing line moves as that line.
  std::string one_line = wrist_base;
  const auto b = find_xml_block(one_line, "link", "emf_tx_base");
  one_line.replace(b->start, b->end - b->start, "  <link name=\"emf_tx_base\" />\n");
  const auto back = reroot_to_tx_base(one_line);
  ASSERT_TRUE(back) << back.error().to_string();
  // The link is renamed and moved to the front although it has neither content nor an end tag, and
  // the joint to the wrist follows it directly.
  EXPECT_THAT(*back,
              HasSubstr("<robot name=\"right_hand\">\n  <link name=\"emf_tx\" />\n  <joint name=\"emf_tx_to_wrist\""));
}

}  // namespace
}  // namespace kivo_caliber
