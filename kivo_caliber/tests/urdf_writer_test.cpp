/*
 * Pins the built-in hand URDF text byte by byte and then checks the functions that rewrite it:
 * calibration from a HandModel, re-rooting between transmitter and wrist, and mirroring. Most
 * tests start from hand_urdf_template(), pass it through one of these functions and compare the
 * result as text, parse it with parse_urdf, or do both. Text comparison catches changes in number
 * formatting and spacing that parsing would hide, while parsed comparison covers steps where the
 * text may differ but the geometry must not. Lengths in HandModel are millimetres and lengths in
 * the URDF text are metres, so 30 in a model appears as 0.0300000000.
 */
#include "kivo_caliber/urdf_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/rotation.hpp"
#include "kivo_caliber/urdf_mirror.hpp"
#include "kivo_caliber/urdf_reroot.hpp"
#include "kivo_formats/urdf/urdf.hpp"
#include "kivo_testing/caliber/caliber_test_models.hpp"

namespace kivo_caliber {
namespace {

using ::testing::HasSubstr;

// Splits at each '\n' and keeps empty pieces, so n line feeds give n + 1 lines. An empty text
// gives one empty line, and a trailing line feed would add an empty last line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    lines.emplace_back(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) return lines;
    start = lf + 1;
  }
}

// The line of the first `origin` after the line holding `anchor`.
std::string origin_after(std::string_view text, std::string_view anchor) {
  const auto lines = lines_of(text);
  // If no line holds the anchor, this search ends at lines.end(), the next one then has an empty
  // range, and the result is an empty string. The second search starts on the anchor's own line.
  // Indentation is cut from the result, so expected strings begin at '<'.
  auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(anchor) != l.npos; });
  it = std::find_if(it, lines.end(), [](const std::string& l) { return l.find("<origin") != l.npos; });
  return it == lines.end() ? std::string() : it->substr(it->find('<'));
}

TEST(HandUrdfTemplate, FiguresAndLayout) {
  const std::string_view t = hand_urdf_template();
  EXPECT_EQ(t.size(), 36261u);
  const auto lines = lines_of(t);
  // The last line has no line feed, so 1045 lines mean 1044 line feeds. Any edit to the template,
  // even to its spacing, needs these figures updated.
  EXPECT_EQ(lines.size(), 1045u);
  EXPECT_EQ(lines.front(), "<?xml version='1.0' encoding='utf-8'?>");
  EXPECT_EQ(lines[1], "<robot name=\"right_hand\">");
  EXPECT_EQ(lines.back(), "</robot>");
  EXPECT_NE(t.back(), '\n');
  EXPECT_EQ(t.find('\t'), std::string_view::npos);
  EXPECT_EQ(t.find("<!--"), std::string_view::npos);
  EXPECT_EQ(t.find("\n\n"), std::string_view::npos);
  for (const auto& l : lines) {
    const std::size_t indent = l.find_first_not_of(' ');
    // A blank line fails here too: find_first_not_of then gives npos, the largest size_t, which is
    // odd.
    EXPECT_EQ(indent % 2, 0u) << l;
  }

  const auto robot = kivo_formats::urdf::parse_urdf(t);
  ASSERT_TRUE(robot) << robot.error().text();
  // The links form a tree with a single root, so there is one joint fewer than links: every link
  // but emf_tx is the child of a joint.
  ASSERT_EQ(robot->links.size(), 48u);
  ASSERT_EQ(robot->joints.size(), 47u);
  // Document order: transmitter, wrist, the thumb's chain, the fingers', then
  // coils and contact points.
  std::vector<std::string> order;
  for (const auto& j : robot->joints) order.push_back(j.name);
  const std::vector<std::string> head = {"emf_tx_to_wrist",
                                         "thumb_metacarpal_fixed",
                                         "thumb_cmc_rot",
                                         "thumb_cmc_flex",
                                         "thumb_cmc_abd",
                                         "thumb_mcp",
                                         "thumb_ip",
                                         "thumb_tip_fixed",
                                         "index_finger_metacarpal_fixed",
                                         "index_finger_mcp_flex"};
  // Reads the first ten entries of order without a bound of its own; the joint count asserted
  // above guarantees they exist.
  EXPECT_TRUE(std::equal(head.begin(), head.end(), order.begin()));
  // One transmitter joint, seven for the thumb and six for each of four fingers make 1 + 7 + 24 =
  // 32 joints, so the chains end at index 31 and the coils begin at 32.
  EXPECT_EQ(order[31], "pinky_tip_fixed");
  EXPECT_EQ(order[32], "thumb_rx_coil_fixed");
  EXPECT_EQ(order.back(), "pinky_fingertip_cp_fixed");
  EXPECT_EQ(robot->links.front().name, "emf_tx");
  EXPECT_EQ(robot->links[1].name, "wrist");
  EXPECT_EQ(robot->links.back().name, "pinky_fingertip_cp");
  for (const auto& j : robot->joints) {
    if (j.type == kivo_formats::urdf::JointType::Revolute) {
      EXPECT_EQ(*j.limit, (kivo_formats::urdf::Limit{-3.1415926536, 3.1415926536, 1.0, 1.0})) << j.name;
    }
  }

  struct Origin {
    const char* anchor;
    const char* line;
  };
  // Compared as text, because the template mixes short forms such as "0 0 0" with ten-decimal
  // numbers and leaves out rpy on some joints. The rewriting functions depend on which form an
  // element has.
  const Origin origins[] = {
      {"joint name=\"emf_tx_to_wrist\"",
       R"(<origin xyz="0.0000000000 0.0300000000 0.0450000000" rpy="0.0000000000 0.0000000000 0.0000000000" />)"},
      {"joint name=\"thumb_metacarpal_fixed\"",
       R"(<origin xyz="0.0400000000 0.0000000000 -0.0290000000" rpy="0.0000000000 -0.0610865238 0.0000000000" />)"},
      {"joint name=\"thumb_cmc_rot\"", R"(<origin xyz="0 0 0" rpy="0.0000000000 0.0000000000 0.7853981634" />)"},
      {"joint name=\"thumb_cmc_abd\"", R"(<origin xyz="0 0 0" />)"},
      {"joint name=\"ring_finger_mcp_abd\"", R"(<origin xyz="0 0 0.0000000000" />)"},
      {"joint name=\"thumb_ip\"", R"(<origin xyz="0.0000000000 0.0000000000 -0.0340000000" />)"},
      {"joint name=\"middle_finger_metacarpal_fixed\"",
       R"(<origin xyz="0.0050000000 -0.0004322340 -0.0790000000" rpy="0.0000000000 0.0000000000 0.0000000000" />)"},
      {"joint name=\"ring_finger_tip_fixed\"", R"(<origin xyz="0.0000000000 0.0000000000 -0.0218000000" />)"},
      {"joint name=\"pinky_rx_coil_fixed\"", R"(<origin xyz="0.0000000000 -0.0050000000 0.0050000000" />)"},
      {"joint name=\"index_fingerpad_cp_fixed\"",
       R"(<origin xyz="0.0000000000 0.0050000000 0.0020000000" rpy="0.0000000000 0.0000000000 0.0000000000" />)"},
      {"visual name=\"wrist_palm_0\"",
       R"(<origin xyz="0.0200000000 0.0000000000 -0.0145000000" rpy="3.1415926536 0.9434881345 3.1415926536" />)"},
      {"visual name=\"index_finger_nail\"", R"(<origin xyz="0 -0.002 0" rpy="-1.5707963268 0 0" />)"},
  };
  for (const auto& o : origins) EXPECT_EQ(origin_after(t, o.anchor), o.line) << o.anchor;
  // This is the length of the thumb's palm line: its metacarpal offset is (0.04, 0, -0.029) m, and
  // sqrt(0.0016 + 0.000841) = 0.0494064773. The origin of wrist_palm_0 above is the midpoint of
  // that offset, (0.02, 0, -0.0145).
  EXPECT_THAT(std::string(t), HasSubstr("<cylinder radius=\"0.0015\" length=\"0.0494064773\" />"));
}

TEST(UrdfWriter, AttributeValuesAndOrigins) {
  // One tag holds several cases: a name with no value directly before a valid attribute, blanks
  // around '=', single quotes, a repeated xyz of which the first counts, and an unquoted value.
  // The tag's own name must not be taken for an attribute either.
  const std::string_view tag = R"(<origin broken xyz = '1 2 3' rpy="0 0 1" xyz="9 9 9" odd=x />)";
  EXPECT_EQ(xml_attribute_value(tag, "xyz"), "1 2 3");
  EXPECT_EQ(xml_attribute_value(tag, "rpy"), "0 0 1");
  EXPECT_EQ(xml_attribute_value(tag, "broken"), std::nullopt);
  EXPECT_EQ(xml_attribute_value(tag, "odd"), std::nullopt);
  EXPECT_EQ(xml_attribute_value(tag, "origin"), std::nullopt);
  // An argument of nullopt keeps the attribute's existing text, or writes "0 0 0" if the tag has
  // none. A given vector is printed with ten decimals in the unit it is passed in.
  EXPECT_EQ(make_origin_element(R"(<origin xyz="0 0 0" />)", Eigen::Vector3d(0, 0, -0.04), std::nullopt),
            R"(<origin xyz="0.0000000000 0.0000000000 -0.0400000000" rpy="0 0 0"/>)");
  // The source has rpy first, yet the result puts xyz first: the element is rebuilt in a fixed
  // order, not edited in place.
  EXPECT_EQ(make_origin_element(R"(<origin rpy="1 2 3" xyz="4 5 6" />)", std::nullopt, Eigen::Vector3d::Zero()),
            R"(<origin xyz="4 5 6" rpy="0.0000000000 0.0000000000 0.0000000000"/>)");
}

// A model with the template's own values: metacarpals, bones and coil
// positions as the template states them.
HandModel template_model() {
  HandModel m;
  m.emf_tx_pos = Eigen::Vector3d(0, 30, 45);
  m.thumb.meta_pos = Eigen::Vector3d(40, 0, -29);
  m.thumb.bones = {40, 34, 25};
  // Rows run index, middle, ring, pinky, matching m.fingers[k], which excludes the thumb. The loop
  // over finger(f) further down counts the thumb as 0, so the two indices differ by one.
  const Eigen::Vector3d metas[4] = {
      {25, -0.4250474, -76}, {5, -0.4322340, -79}, {-13, -0.4904035, -70}, {-33, -0.5110676, -62}};
  const Bones bones[4] = {{44.1, 22.8, 21}, {45.5, 26, 22.5}, {45.7, 26, 21.8}, {33, 18, 21}};
  for (std::size_t k = 0; k < 4; ++k) {
    m.fingers[k].meta_pos = metas[k];
    m.fingers[k].bones = bones[k];
  }
  for (std::size_t f = 0; f < kFingerCount; ++f) m.finger(f).emf_rx_pos = Eigen::Vector3d(0, -5, 5);
  return m;
}

TEST(UrdfWriter, TemplateValuesKeepTheTemplatesNumbers) {
  const auto out = generate_calibrated_urdf(template_model());
  ASSERT_TRUE(out) << out.error();
  const auto a = lines_of(hand_urdf_template());
  const auto b = lines_of(*out);
  ASSERT_EQ(a.size(), b.size());
  std::size_t rewritten = 0;
  std::string visual;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Remembers the opening line of the visual being scanned so that a changed line inside can be
    // judged by the visual's name. It is empty outside a visual, where the name checks below find
    // nothing.
    if (a[i].find("<visual name=") != std::string::npos) visual = a[i];
    if (a[i].find("</visual>") != std::string::npos) visual.clear();
    if (a[i] == b[i]) continue;
    ++rewritten;
    // Palm and segment-line visuals: the same numbers, no blank before "/>".
    if (visual.find("wrist_palm_") != std::string::npos || visual.find("_line\"") != std::string::npos) {
      std::string expected = a[i];
      // Swaps the final three characters, a blank and "/>", for "/>" alone; every digit before
      // them must match the template.
      expected.replace(expected.size() - 3, 3, "/>");
      EXPECT_EQ(b[i], expected) << "line " << i + 1;
    }
    // Nothing of contact points, coil or nail visuals changes.
    EXPECT_EQ(visual.find("_cp"), std::string::npos) << "line " << i + 1 << ": " << b[i];
    EXPECT_EQ(visual.find("_rx_coil_"), std::string::npos) << "line " << i + 1 << ": " << b[i];
    EXPECT_EQ(visual.find("_nail"), std::string::npos) << "line " << i + 1 << ": " << b[i];
  }
  // 27 joint origins, 5 palm origins and lengths, 15 line origins and lengths.
  EXPECT_EQ(rewritten, 27u + 10u + 30u);
  // The first thumb bone of 40 mm becomes -0.04 m along z. The short rpy shows that no rotation
  // was passed for this joint.
  EXPECT_EQ(origin_after(*out, "joint name=\"thumb_mcp\""),
            R"(<origin xyz="0.0000000000 0.0000000000 -0.0400000000" rpy="0 0 0"/>)");
  // Here the numbers do change: the template has 0.7853981634 about z, but template_model() sets
  // no such rotation, so zeros are written. The xyz text is kept as it was.
  EXPECT_EQ(origin_after(*out, "joint name=\"thumb_cmc_rot\""),
            R"(<origin xyz="0 0 0" rpy="0.0000000000 0.0000000000 0.0000000000"/>)");
  EXPECT_EQ(origin_after(*out, "joint name=\"index_fingertip_cp_fixed\""),
            origin_after(hand_urdf_template(), "joint name=\"index_fingertip_cp_fixed\""));
}

// A metacarpal of almost no length gives no usable direction for its palm line, so the visual must
// stay as the template has it instead of receiving undefined angles.
TEST(UrdfWriter, ZeroMetacarpalKeepsItsPalmVisual) {
  HandModel m = template_model();
  m.thumb.meta_pos = Eigen::Vector3d::Zero();
  m.fingers[2].meta_pos = Eigen::Vector3d(1e-10, 0, 0);  // 1e-13 m
  const auto out = generate_calibrated_urdf(m);
  ASSERT_TRUE(out);
  // Palm visuals are numbered with the thumb first, so fingers[2], the ring finger, belongs to
  // wrist_palm_3.
  for (const char* palm : {"visual name=\"wrist_palm_0\"", "visual name=\"wrist_palm_3\""}) {
    EXPECT_EQ(origin_after(*out, palm), origin_after(hand_urdf_template(), palm)) << palm;
  }
  // 300 characters reach past the origin line, so the geometry after it is compared as well.
  const std::string palm_0 = std::string(hand_urdf_template()).substr(hand_urdf_template().find("wrist_palm_0"), 300);
  EXPECT_THAT(*out, HasSubstr(palm_0));
}

// The text's chains are the model's forward kinematics: composing the joint
// origins and axes of the generated text from `emf_tx` to each coil gives
// finger_fk's coil frame, in metres.
TEST(UrdfWriter, ChainsMatchTheKinematics) {
  // A fixed seed gives the same generator sequence on each run, so a failing set can be
  // reproduced.
  std::mt19937_64 rng(140);
  for (int set = 0; set < 10; ++set) {
    const HandModel m = testing::random_model(rng);
    const auto theta = testing::random_angles(rng);
    const auto text = generate_calibrated_urdf(m);
    ASSERT_TRUE(text) << text.error();
    const auto robot = kivo_formats::urdf::parse_urdf(*text);
    ASSERT_TRUE(robot) << robot.error().text();
    std::map<std::string, const kivo_formats::urdf::Joint*> by_child;
    // The map points into robot->joints, which must not be changed while the map is in use. A link
    // has at most one parent joint, so the child name is a unique key.
    for (const auto& j : robot->joints) by_child[j.child] = &j;
    // A joint's position in its row is the index of its angle in finger_theta's result;
    // index_finger_pip, for example, uses angles[2]. Empty strings pad the fingers, which have
    // four moving joints to the thumb's five.
    const std::string chains[5][6] = {
        {"thumb_cmc_rot", "thumb_cmc_flex", "thumb_cmc_abd", "thumb_mcp", "thumb_ip", ""},
        {"index_finger_mcp_flex", "index_finger_mcp_abd", "index_finger_pip", "index_finger_dip", "", ""},
        {"middle_finger_mcp_flex", "middle_finger_mcp_abd", "middle_finger_pip", "middle_finger_dip", "", ""},
        {"ring_finger_mcp_flex", "ring_finger_mcp_abd", "ring_finger_pip", "ring_finger_dip", "", ""},
        {"pinky_mcp_flex", "pinky_mcp_abd", "pinky_pip", "pinky_dip", "", ""}};
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      const std::string coil = std::string(finger_name(f)) + "_rx_coil";
      // Walk from the coil to the root, then compose root first.
      std::vector<const kivo_formats::urdf::Joint*> path;
      // The count() test comes before each operator[], which would otherwise insert a null joint.
      // The walk stops at the link that is no joint's child.
      for (std::string link = coil; by_child.count(link); link = by_child[link]->parent) path.push_back(by_child[link]);
      ASSERT_EQ(path.back()->parent, "emf_tx");
      const auto angles = finger_theta(f, theta);
      Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
      for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const auto& j = **it;
        // The fixed origin is applied before the joint's rotation, since URDF expresses the axis
        // in the joint frame that the origin sets up. Swapping the two products would turn the
        // offset as well.
        t *= pose_matrix(Eigen::Vector3d(j.origin.rpy[0], j.origin.rpy[1], j.origin.rpy[2]),
                         Eigen::Vector3d(j.origin.xyz[0], j.origin.xyz[1], j.origin.xyz[2]));
        if (j.type == kivo_formats::urdf::JointType::Revolute) {
          const auto at = std::find(std::begin(chains[f]), std::end(chains[f]), j.name);
          ASSERT_NE(at, std::end(chains[f])) << j.name;
          const double a = angles[static_cast<std::size_t>(at - std::begin(chains[f]))];
          const Eigen::Vector3d axis(j.axis[0], j.axis[1], j.axis[2]);
          Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
          // AngleAxisd expects a unit axis and does not normalise it, so the axes in the text must
          // have length 1.
          r.topLeftCorner<3, 3>() = Eigen::AngleAxisd(a, axis).toRotationMatrix();
          t *= r;
        }
      }
      // finger_fk works in millimetres, hence the factor 1000 on the composed translation below.
      // The limit of 1e-5 mm is 1e-8 m, a hundred printing steps, which leaves room for rounding
      // to add up along the chain.
      const Frame coil_frame = finger_fk(m, f, angles).coil();
      // Ten decimals of metres: 1e-10 m per printed number.
      EXPECT_LT((Eigen::Vector3d(t.topRightCorner<3, 1>()) * 1000 - coil_frame.p).norm(), 1e-5) << coil;
      EXPECT_LT((Eigen::Matrix3d(t.topLeftCorner<3, 3>()) - coil_frame.r).norm(), 1e-8) << coil;
    }
  }
}

TEST(HandUrdfTemplate, RerootBothWays) {
  const std::string t(hand_urdf_template());
  const auto w = reroot_to_wrist_base(t);
  ASSERT_TRUE(w) << w.error().to_string();
  // The moved elements: wrist, the new joint, the transmitter renamed.
  const auto tx = find_xml_block(t, "link", "emf_tx");
  const auto old_joint = find_xml_block(t, "joint", "emf_tx_to_wrist");
  const auto wrist = find_xml_block(t, "link", "wrist");
  ASSERT_TRUE(tx && old_joint && wrist);
  std::string tx_renamed = t.substr(tx->start, tx->end - tx->start);
  // The seven characters are emf_tx and its closing quote, first found in the link's name
  // attribute.
  tx_renamed.replace(tx_renamed.find("emf_tx\""), 7, "emf_tx_base\"");
  // The new joint is the inverse of the old one. With no rotation that is just the negated offset:
  // (0, 0.03, 0.045) becomes (0, -0.03, -0.045), and zeros must print without a minus sign.
  const std::string moved = t.substr(wrist->start, wrist->end - wrist->start) +
                            "  <joint name=\"emf_tx_base_fixed\" type=\"fixed\">\n"
                            "    <parent link=\"wrist\" />\n"
                            "    <child link=\"emf_tx_base\" />\n"
                            "    <origin xyz=\"0.0000000000 -0.0300000000 -0.0450000000\" "
                            "rpy=\"0.0000000000 0.0000000000 0.0000000000\"/>\n"
                            "  </joint>\n" +
                            tx_renamed;
  // The three elements are adjacent in the template, so the span from the transmitter's start to
  // the wrist's end is replaced and everything outside it must stay byte for byte.
  EXPECT_EQ(*w, t.substr(0, tx->start) + moved + t.substr(wrist->end));
  EXPECT_THAT(w->substr(tx->start + moved.size(), 40), ::testing::StartsWith("  <link name=\"thumb_metacarpal\">"));

  const auto back = reroot_to_tx_base(*w);
  ASSERT_TRUE(back) << back.error().to_string();
  const auto a = kivo_formats::urdf::parse_urdf(t);
  const auto b = kivo_formats::urdf::parse_urdf(*back);
  ASSERT_TRUE(a && b);
  // Links are compared exactly, including their order, so the transmitter must have its first name
  // and place back. Joint origins get a tolerance because they were inverted twice through printed
  // decimals.
  ASSERT_EQ(a->links, b->links);
  ASSERT_EQ(a->joints.size(), b->joints.size());
  for (std::size_t i = 0; i < a->joints.size(); ++i) {
    const auto& x = a->joints[i];
    const auto& y = b->joints[i];
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.parent, y.parent);
    EXPECT_EQ(x.child, y.child);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(x.origin.xyz[k], y.origin.xyz[k], 1e-10) << x.name;
      EXPECT_NEAR(x.origin.rpy[k], y.origin.rpy[k], 1e-10) << x.name;
    }
  }
  // Only the rebuilt joint's origin line lost its blank before "/>".
  std::string expected = t;
  const std::string old_origin =
      R"(<origin xyz="0.0000000000 0.0300000000 0.0450000000" rpy="0.0000000000 0.0000000000 0.0000000000" />)";
  expected.replace(expected.find(old_origin), old_origin.size(), old_origin.substr(0, old_origin.size() - 3) + "/>");
  EXPECT_EQ(*back, expected);
}

TEST(HandUrdfTemplate, MirrorTwice) {
  const std::string t(hand_urdf_template());
  // Mirroring negates y, so the transmitter offset 0.03 becomes -0.03 and the hand changes sides.
  const auto left = mirror_urdf_y(t);
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(is_left_hand_urdf(*left));
  EXPECT_FALSE(is_left_hand_urdf(t));
  EXPECT_EQ(origin_after(*left, "joint name=\"emf_tx_to_wrist\""),
            R"(<origin xyz="0.0000000000 -0.0300000000 0.0450000000" rpy="0.0000000000 0.0000000000 0.0000000000" />)");
  // Mirroring prints the short "0 0 0" with ten decimals but adds no rpy where there was none, and
  // zeros stay without a sign.
  EXPECT_EQ(origin_after(*left, "joint name=\"thumb_cmc_abd\""),
            R"(<origin xyz="0.0000000000 0.0000000000 0.0000000000" />)");
  const auto right = mirror_urdf_y(*left);
  ASSERT_TRUE(right);
  EXPECT_THAT(*right, HasSubstr("<robot name=\"right_hand\">"));
  const auto a = kivo_formats::urdf::parse_urdf(t);
  const auto b = kivo_formats::urdf::parse_urdf(*right);
  ASSERT_TRUE(a && b);
  // Mirroring twice does not restore the template's short number forms, so the parsed joints are
  // compared, not the text.
  EXPECT_EQ(a->joints, b->joints);
  // The mirrored wrist-base text re-roots like the right one.
  const auto w = reroot_to_wrist_base(*left);
  ASSERT_TRUE(w) << w.error().to_string();
  // The left hand's offset has y = -0.03, so its inverse has +0.03, the opposite sign to the right
  // hand's wrist-base text.
  EXPECT_THAT(
      *w,
      HasSubstr(
          R"(<origin xyz="0.0000000000 0.0300000000 -0.0450000000" rpy="0.0000000000 0.0000000000 0.0000000000"/>)"));
}

}  // namespace
}  // namespace kivo_caliber
