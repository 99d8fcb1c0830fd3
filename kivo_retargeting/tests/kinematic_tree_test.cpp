/*
 * Builds robots from URDF text and checks which models are refused, how joints are numbered, how
 * links are found and where forward kinematics puts them. Small robots are written with the robot
 * and joint helpers, so that a case can carry one chosen fault; the shared generator supplies
 * random hands with 20 actuated joints. Each test starts from build_kinematic_tree. The finger
 * tests then call order_finger_chains, which renumbers the tree in place, and compare joint names,
 * limits and ancestor lists with those from before the call.
 */
#include "kivo_retargeting/kinematic_tree.hpp"

#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hand_urdf_generator.hpp"

namespace kivo_retargeting {
namespace {

// A small robot: `links` named in order, `joints` as written.
std::string robot(std::initializer_list<const char*> links, const std::string& joints) {
  std::string text = "<robot name=\"r\">\n";
  // The position in this list becomes the link index that the tests use directly: with a, b, c, d,
  // e, link 4 is e.
  for (const char* l : links) text += fmt::format("  <link name=\"{}\"/>\n", l);
  return text + joints + "</robot>\n";
}

std::string joint(const char* name, const char* type, const char* parent, const char* child, const char* axis = "1 0 0",
                  const char* origin = "0 0 0") {
  // URDF requires a limit on revolute and prismatic joints. Leaving it out would let a case be
  // refused for the missing limit instead of the fault it is meant to show.
  std::string limit = std::string(type) == "revolute" || std::string(type) == "prismatic"
                          ? "<limit lower=\"-1\" upper=\"2\" effort=\"1\" velocity=\"1\"/>"
                          : "";
  return fmt::format(
      "  <joint name=\"{}\" type=\"{}\"><parent link=\"{}\"/><child link=\"{}\"/><axis xyz=\"{}\"/>"
      "<origin xyz=\"{}\" rpy=\"0 0 0\"/>{}</joint>\n",
      name, type, parent, child, axis, origin, limit);
}

std::string urdf_error_of(const std::string& text) {
  auto tree = build_kinematic_tree(text, "right");
  // This matches no expected message, so a model that is wrongly accepted fails in the caller's
  // comparison, under that case's trace.
  if (tree) return "<built>";
  EXPECT_TRUE(tree.error().is<RetargetError::Urdf>()) << tree.error().to_string();
  return tree.error().to_string();
}

TEST(KinematicTree, RefusedModels) {
  const std::pair<std::string, std::string> cases[] = {
      {robot({"a", "b"}, joint("j", "continuous", "a", "b")), "urdf error: unsupported joint type Continuous on 'j'"},
      {robot({"a", "b"}, joint("j", "prismatic", "a", "b")), "urdf error: unsupported joint type Prismatic on 'j'"},
      {robot({"a", "b"}, joint("j", "revolute", "a", "b", "0 0 0")), "urdf error: zero axis vector on joint 'j'"},
      {robot({"a", "b"}, joint("j", "revolute", "x", "b")), "urdf error: unknown parent link 'x'"},
      {robot({"a", "b"}, joint("j", "revolute", "a", "y")), "urdf error: unknown child link 'y'"},
      // The first joint in document order decides; within it the parent first.
      {robot({"a", "b"}, joint("j1", "revolute", "x", "y", "0 0 0") + joint("j2", "continuous", "a", "b")),
       "urdf error: unknown parent link 'x'"},
      {robot({"a", "b", "c"}, joint("j1", "fixed", "a", "c") + joint("j2", "revolute", "b", "c")),
       "urdf error: link 'c' has multiple parent joints"},
      {robot({"a", "b"}, joint("j1", "fixed", "a", "b") + joint("j2", "fixed", "b", "a")),
       "urdf error: no root link found"},
      // A link that no joint touches, first in the document, becomes the root.
      {robot({"lone", "a", "b"}, joint("j", "revolute", "a", "b")), "urdf error: URDF is not a single connected tree"},
      {"<robot name=\"r\"><link name=\"a\"/><link name=\"b\"/><joint name=\"j\" type=\"revolute\"><parent "
       "link=\"a\"/><child link=\"b\"/></joint></robot>",
       "urdf error: "},
      {"not xml", "urdf error: "},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(expected);
    // Only the leading part is compared, so the last two rows accept whatever detail follows "urdf
    // error: ". A message shorter than expected is taken whole and fails without throwing.
    EXPECT_EQ(urdf_error_of(text).substr(0, expected.size()), expected);
  }
}

TEST(KinematicTree, AxisNormalisedAndLooseLinkAfterRoot) {
  // Link a comes first and has no parent, so it is the root and the untouched link is tolerated.
  // The refused case above differs only in listing the lone link first.
  auto tree = build_kinematic_tree(robot({"a", "b", "lone"}, joint("j", "revolute", "a", "b", "0 2 0")), "right");
  ASSERT_TRUE(tree) << tree.error().to_string();
  const KinematicTree& t = tree.value();
  ASSERT_EQ(t.joint_count, 1u);
  // The length 2 is divided out, so angles stay in radians whatever length the document gives the
  // axis.
  EXPECT_EQ(t.nodes[0].axis, Eigen::Vector3d(0, 1, 0));
  EXPECT_EQ(t.joint_limits[0], (std::pair<double, double>(-1.0, 2.0)));
  // The loose link has no pose change.
  const double q[] = {0.3};
  const ForwardKinematics fk = forward_kinematics(t, q);
  EXPECT_TRUE(fk.link_poses[2].translation.isZero());
  EXPECT_FALSE(t.parent_node[2].has_value());
}

TEST(KinematicTree, OnlyFixedJointsHaveNoActuatedJoint) {
  auto tree = build_kinematic_tree(robot({"a", "b"}, joint("j", "fixed", "a", "b")), "left");
  ASSERT_TRUE(tree);
  // Only actuated joints are counted. A tree without them still builds, and the error appears when
  // a link's actuated ancestor is asked for.
  EXPECT_EQ(tree.value().joint_count, 0u);
  auto ancestor = actuated_ancestor(tree.value(), "b");
  ASSERT_FALSE(ancestor);
  EXPECT_EQ(ancestor.error().to_string(), "urdf error: link 'b' has no actuated ancestor joint");
}

TEST(KinematicTree, PreOrderNumberingAndAncestors) {
  // a -> b (j1, revolute) -> c (j2, revolute); a -> d (f, fixed) -> e (j3).
  const std::string text =
      robot({"a", "b", "c", "d", "e"}, joint("j1", "revolute", "a", "b") + joint("f", "fixed", "a", "d") +
                                           joint("j3", "revolute", "d", "e") + joint("j2", "revolute", "b", "c"));
  auto tree = build_kinematic_tree(text, "right");
  ASSERT_TRUE(tree);
  const KinematicTree& t = tree.value();
  // The document lists j1, f, j3, j2, but the walk finishes the branch below b before it enters d,
  // so j2 gets 1 and j3 gets 2. The fixed joint f takes no number.
  EXPECT_EQ(t.joint_names, (std::vector<std::string>{"j1", "j2", "j3"}));
  // Ancestors run from the root outwards, so the last entry is the joint nearest to the link.
  EXPECT_EQ(t.ancestor_joints[2], (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(t.ancestor_joints[4], (std::vector<std::size_t>{2}));
  // Link d hangs on the root by the fixed joint alone, so no joint angle moves it.
  EXPECT_TRUE(t.ancestor_joints[3].empty());
  EXPECT_EQ(actuated_ancestor(t, "c").value(), 1u);  // its own parent joint
  EXPECT_EQ(actuated_ancestor(t, "e").value(), 2u);
  EXPECT_EQ(find_link(t, "e").value(), 4u);
}

TEST(KinematicTree, FindLinkWithSidePrefix) {
  std::mt19937_64 rng(7);
  auto tree = build_kinematic_tree(testing::make_hand1_urdf(rng, "right"), "right");
  ASSERT_TRUE(tree) << tree.error().to_string();
  const KinematicTree& t = tree.value();
  // A name without the side word resolves to the same link as the full name. The word is the one
  // given when the tree was built, so the other side's name is not found below.
  EXPECT_EQ(find_link(t, "palm_link").value(), find_link(t, "right_palm_link").value());
  auto missing = find_link(t, "left_palm_link");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<RetargetError::LinkNotFound>());
  EXPECT_EQ(missing.error().to_string(), "link not found: 'left_palm_link'");
}

std::array<std::string, 5> hand1_tips(const char* side) {
  std::array<std::string, 5> tips;
  for (int f = 0; f < 5; ++f) tips[f] = fmt::format("{}_finger{}_tip_link", side, f + 1);
  return tips;
}

TEST(KinematicTree, FingerChainsRenumberFingerByFinger) {
  // In the reversed document the fifth finger is numbered first, so left_finger5_joint1 starts as
  // joint 0 and has to end as joint 16.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    std::mt19937_64 rng(11);
    auto tree = build_kinematic_tree(testing::make_hand1_urdf(rng, "left", reversed), "left");
    ASSERT_TRUE(tree) << tree.error().to_string();
    KinematicTree& t = tree.value();
    ASSERT_EQ(t.joint_count, 20u);
    // Reads the tree by reference, so it must run before the renumbering to capture the original
    // limits. An unknown name gives (0, 0), which no generated joint has, as upper limits are at
    // least 0.7.
    const auto limit_of = [&](const std::string& name) {
      for (std::size_t j = 0; j < t.joint_count; ++j) {
        if (t.joint_names[j] == name) return t.joint_limits[j];
      }
      return std::pair<double, double>{};
    };
    std::vector<std::pair<double, double>> limits_by_name;
    for (int f = 1; f <= 5; ++f) {
      for (int k = 1; k <= 4; ++k) limits_by_name.push_back(limit_of(fmt::format("left_finger{}_joint{}", f, k)));
    }
    // Tips given without the side word are found through it.
    std::array<std::string, 5> tips;
    for (int f = 0; f < 5; ++f) tips[f] = fmt::format("finger{}_tip_link", f + 1);
    ASSERT_TRUE(order_finger_chains(t, tips));
    for (int f = 0; f < 5; ++f) {
      for (int k = 0; k < 4; ++k) {
        // Four joints per finger in a row: the second joint of the third finger (f = 2, k = 1) is
        // joint 9.
        const std::size_t j = 4 * f + k;
        EXPECT_EQ(t.joint_names[j], fmt::format("left_finger{}_joint{}", f + 1, k + 1));
        // The limits are random per joint, so a limit left behind when its name moved shows up
        // here.
        EXPECT_EQ(t.joint_limits[j], limits_by_name[j]);
      }
      const std::size_t tip = find_link(t, tips[f]).value();
      // The ancestor lists hold joint numbers and must be rewritten too. The tip hangs on a fixed
      // joint, so its list is just the four joints of its finger.
      EXPECT_EQ(t.ancestor_joints[tip], (std::vector<std::size_t>{4u * f, 4u * f + 1, 4u * f + 2, 4u * f + 3}));
    }
    for (const TreeNode& node : t.nodes) {
      if (node.actuated) {
        // A node's own joint number must agree with the last ancestor of its child link; otherwise
        // the pose and the ancestor list would refer to different joints.
        EXPECT_EQ(t.ancestor_joints[node.child_link].back(), node.joint);
      }
    }
  }
}

TEST(KinematicTree, FingerChainErrorsLeaveTheTreeAsItWas) {
  std::mt19937_64 rng(3);
  // The reversed order makes the numbering differ from finger order, so a renumbering begun before
  // the error was found would be visible.
  auto built = build_kinematic_tree(testing::make_hand1_urdf(rng, "right", true), "right");
  ASSERT_TRUE(built);
  struct Case {
    std::size_t finger;
    const char* tip;
    const char* expected;
  };
  // In the first row finger 1 ends at link 3, so its fourth joint is in no chain: 3 + 16 = 19. In
  // the second, the slot of finger 2 leads into finger 1, whose joints are then claimed twice. In
  // the third, the unknown name sits in the last slot, behind four good ones.
  const Case cases[] = {
      {0, "right_finger1_link3", "urdf error: finger chains cover 19/20 actuated joints; URDF/link_naming mismatch"},
      {1, "right_finger1_link4", "urdf error: joint 'right_finger1_joint1' shared by multiple finger chains"},
      {4, "finger9_tip_link", "link not found: 'finger9_tip_link'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each case works on a fresh copy, and the built tree stays as the reference to compare with.
    KinematicTree t = built.value();
    auto tips = hand1_tips("right");
    tips[c.finger] = c.tip;
    auto r = order_finger_chains(t, tips);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.expected);
    EXPECT_EQ(t.joint_names, built.value().joint_names);
    EXPECT_EQ(t.ancestor_joints, built.value().ancestor_joints);
  }
}

TEST(KinematicTree, ForwardKinematicsAtZeroFollowsTheOrigins) {
  const std::string text = robot({"a", "b", "c", "d"}, joint("j1", "revolute", "a", "b", "0 0 1", "0.1 0 0") +
                                                           joint("f", "fixed", "b", "c", "1 0 0", "0 0.2 0") +
                                                           joint("j2", "revolute", "c", "d", "1 0 0", "0 0 0.3"));
  auto tree = build_kinematic_tree(text, "right");
  ASSERT_TRUE(tree);
  const std::vector<double> zero{0.0, 0.0};
  const ForwardKinematics at_zero = forward_kinematics(tree.value(), zero);
  // With all angles zero and no rpy turns, the origins simply add up along the chain.
  EXPECT_TRUE(at_zero.link_poses[3].translation.isApprox(Eigen::Vector3d(0.1, 0.2, 0.3)));
  // A quarter turn about z at j1 carries the fixed child along; j2's own angle
  // moves nothing at its origin.
  const std::vector<double> turned{M_PI / 2, 0.7};
  const ForwardKinematics fk = forward_kinematics(tree.value(), turned);
  // The turn takes c's offset (0, 0.2, 0) to (-0.2, 0, 0), and with b at (0.1, 0, 0) this gives
  // (-0.1, 0, 0). The tolerance covers the cosine of M_PI / 2, which is not exactly zero.
  EXPECT_TRUE(fk.link_poses[2].translation.isApprox(Eigen::Vector3d(-0.1, 0.0, 0.0), 1e-12));
  EXPECT_TRUE(fk.link_poses[3].translation.isApprox(Eigen::Vector3d(-0.1, 0.0, 0.3), 1e-12));
  // Joint frames are given in the root's frame: the x axis of j2 has been turned by j1 to point
  // along y.
  EXPECT_TRUE(fk.joint_frames[1].axis.isApprox(Eigen::Vector3d(0, 1, 0), 1e-12));
  EXPECT_TRUE(fk.joint_frames[1].origin.isApprox(Eigen::Vector3d(-0.1, 0.0, 0.3), 1e-12));
}

}  // namespace
}  // namespace kivo_retargeting
