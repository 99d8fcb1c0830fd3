/*
 * Checks the hand model from URDF text to finger pose: the built-in models are parsed, turned into
 * a joint map, checked as a tree and walked as chains. Most fault tests take a fresh built-in
 * robot, damage one joint and compare the complete error text, so rewording a message in the
 * library breaks them. The order matters: a duplicate name is reported while the map is built, the
 * other structure faults by the tree check that follows. Single joint transforms are tested on
 * small hand-made joints instead.
 */
#include "kivo_sdk/algorithms/hand_chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kivo_sdk/devices/kivo_glove/model/builtin_models.hpp"

namespace kivo_sdk::algorithms {
namespace {

using kivo_formats::urdf::Joint;
using kivo_formats::urdf::JointType;
using kivo_formats::urdf::Robot;

// The expectation records a parse failure but doesn't stop the function. The robot is moved out,
// so each caller owns a copy it may edit.
Robot builtin_robot(Handedness side) {
  auto r = kivo_formats::urdf::parse_urdf(devices::kivo_glove::model::builtin_hand_urdf(side));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Returns a reference into the robot's own joint list so that edits take effect there. It is
// invalidated when joints are added or erased.
Joint& joint_named(Robot& robot, std::string_view name) {
  auto it = std::find_if(robot.joints.begin(), robot.joints.end(), [&](const Joint& j) { return j.name == name; });
  // Throwing makes a misspelt name in a test fail loudly, where a silent miss would leave the
  // robot undamaged.
  if (it == robot.joints.end()) throw std::runtime_error("no joint " + std::string(name));
  return *it;
}

// The error text of checking the robot, or "" when it passes.
std::string check_error(const Robot& robot) {
  // The tree check needs the map, so an error in building it is returned first and the check is
  // not run.
  auto joints = joint_map(robot);
  if (!joints.ok()) return joints.error();
  auto checked = check_hand_tree(joints.value());
  return checked.ok() ? std::string() : checked.error();
}

// Fixes the shape that the chain code and the reference script rely on, for both sides: names,
// counts, limits and the exact joint order.
TEST(GloveHandModel, BuiltInModelsHaveTheGloveTreeInWristBaseForm) {
  for (Handedness side : {Handedness::Left, Handedness::Right}) {
    SCOPED_TRACE(to_string(side));
    const std::string_view text = devices::kivo_glove::model::builtin_hand_urdf(side);
    const Robot robot = builtin_robot(side);
    EXPECT_EQ(robot.name, side == Handedness::Left ? "left_hand" : "right_hand");
    // Searches the raw text as well, so the name is checked apart from what the parser makes of
    // it.
    EXPECT_EQ(text.find("<robot name=\"left_hand\">") != std::string_view::npos, side == Handedness::Left);
    EXPECT_EQ(robot.links.size(), 48u);
    // A tree has one link more than joints, hence 48 and 47. This one is an assertion because
    // front() below must not be called on an empty list.
    ASSERT_EQ(robot.joints.size(), 47u);
    EXPECT_EQ(robot.joints.front().name, "emf_tx_base_fixed");
    EXPECT_EQ(robot.joints.front().parent, "wrist");
    EXPECT_EQ(robot.joints.front().child, "emf_tx_base");
    std::size_t revolute = 0;
    for (const Joint& j : robot.joints) {
      if (j.type != JointType::Revolute) continue;
      ++revolute;
      ASSERT_TRUE(j.limit.has_value()) << j.name;
      // Every revolute joint is allowed a full turn either way, about ±π, so the model itself sets
      // no anatomical limit.
      EXPECT_DOUBLE_EQ(j.limit->lower, -3.1415926536) << j.name;
      EXPECT_DOUBLE_EQ(j.limit->upper, 3.1415926536) << j.name;
      EXPECT_DOUBLE_EQ(j.limit->effort, 1.0) << j.name;
      EXPECT_DOUBLE_EQ(j.limit->velocity, 1.0) << j.name;
    }
    // Five movable joints in the thumb and four in each of the other fingers: 5 + 4 * 4 = 21.
    EXPECT_EQ(revolute, 21u);
    EXPECT_EQ(check_error(robot), "");
    // The built-in joint order: transmitter, the five chains, coils, contact points.
    std::vector<std::string> order{"emf_tx_base_fixed"};
    // Each chain contributes its metacarpal, its movable joints and the first trailing joint, 31
    // joints over five fingers. With the transmitter, five coils and ten contact points that makes
    // the 47 counted above.
    for (const FingerChain& c : finger_chains()) {
      order.emplace_back(c.metacarpal);
      for (auto m : c.movable) order.emplace_back(m);
      order.emplace_back(c.trailing[0]);
    }
    // The second trailing joint of each finger is listed only after all five chains, so it needs
    // its own loop.
    for (const FingerChain& c : finger_chains()) order.emplace_back(c.trailing[1]);
    for (std::string f : {"thumb", "index", "middle", "ring", "pinky"}) {
      order.push_back(f + "_fingerpad_cp_fixed");
      order.push_back(f + "_fingertip_cp_fixed");
    }
    std::vector<std::string> names;
    for (const Joint& j : robot.joints) names.push_back(j.name);
    EXPECT_EQ(names, order);
  }
}

TEST(GloveHandModel, StructureFaultsNameTheJoint) {
  struct Case {
    const char* what;
    std::function<void(Robot&)> edit;
    std::string error;
  };
  // Each edit causes one fault, and an empty error means the robot must still pass. The last two
  // rows show what is tolerated: a continuous joint in place of a revolute one, and a model
  // without any contact points.
  const std::vector<Case> cases = {
      {"movable joint made fixed", [](Robot& r) { joint_named(r, "index_finger_mcp_abd").type = JointType::Fixed; },
       "required movable joint 'index_finger_mcp_abd' must be revolute or continuous, got Fixed"},
      {"thumb_ip under thumb_proximal", [](Robot& r) { joint_named(r, "thumb_ip").parent = "thumb_proximal"; },
       "required joint 'thumb_ip' is not connected to preceding child 'thumb_middle': got parent 'thumb_proximal'"},
      {"duplicate joint", [](Robot& r) { r.joints.push_back(joint_named(r, "ring_finger_pip")); },
       "URDF contains duplicate joint name 'ring_finger_pip'"},
      {"no transmitter joint",
       [](Robot& r) { std::erase_if(r.joints, [](const Joint& j) { return j.name == "emf_tx_base_fixed"; }); },
       "URDF is missing required joint 'emf_tx_base_fixed'"},
      {"transmitter not fixed", [](Robot& r) { joint_named(r, "emf_tx_base_fixed").type = JointType::Revolute; },
       "required fixed joint 'emf_tx_base_fixed' must be fixed, got Revolute"},
      {"metacarpal off the wrist", [](Robot& r) { joint_named(r, "pinky_metacarpal_fixed").parent = "palm"; },
       "required joint 'pinky_metacarpal_fixed' is not connected to expected parent 'wrist': got 'palm'"},
      {"empty child", [](Robot& r) { joint_named(r, "middle_finger_metacarpal_fixed").child = ""; },
       "required joint 'middle_finger_metacarpal_fixed' has an empty child link"},
      {"continuous accepted", [](Robot& r) { joint_named(r, "thumb_mcp").type = JointType::Continuous; }, ""},
      {"no contact points",
       [](Robot& r) { std::erase_if(r.joints, [](const Joint& j) { return j.name.ends_with("_cp_fixed"); }); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for every case, so one edit can't leak into the next.
    Robot robot = builtin_robot(Handedness::Right);
    c.edit(robot);
    EXPECT_EQ(check_error(robot), c.error);
  }
}

// A joint with a zero origin, so its transform is the rotation alone. The parent and child names
// are fillers.
Joint revolute(std::string name, kivo_formats::urdf::Vec3 axis) {
  Joint j;
  j.name = std::move(name);
  j.type = JointType::Revolute;
  j.parent = "a";
  j.child = "b";
  j.axis = axis;
  return j;
}

TEST(GloveHandModel, JointTransformRefusesNonFiniteOriginsAndZeroAxes) {
  struct Case {
    const char* what;
    std::function<void(Joint&)> edit;
    std::string error;
  };
  // 1e39 is finite as a double but above the f32 maximum of about 3.4e38, so it turns infinite
  // when narrowed. The two axis rows enclose the length limit: 1e-7 counts as zero and 2e-6
  // doesn't.
  const std::vector<Case> cases = {
      {"xyz beyond f32", [](Joint& j) { j.origin.xyz[1] = 1e39; }, "joint 'thumb_mcp' has non-finite origin xyz"},
      {"rpy nan", [](Joint& j) { j.origin.rpy[2] = std::nan(""); }, "joint 'thumb_mcp' has non-finite origin rpy"},
      {"rpy beyond f32", [](Joint& j) { j.origin.rpy[0] = -1e39; }, "joint 'thumb_mcp' has non-finite origin rpy"},
      {"axis 1e-7",
       [](Joint& j) {
         j.axis = {0, 0, 1e-7};
       },
       "joint 'thumb_mcp' has a zero-length rotation axis"},
      {"axis 2e-6",
       [](Joint& j) {
         j.axis = {0, 0, 2e-6};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts valid, with a unit Z axis, so the edit is the only possible cause of an error.
    Joint j = revolute("thumb_mcp", {0, 0, 1});
    c.edit(j);
    auto pose = joint_transform(j, 0.5f);
    EXPECT_EQ(pose.ok() ? std::string() : pose.error(), c.error);
  }
  // The tiny axis is normalised: a turn of 0.5 rad about z.
  const Joint j = revolute("z", {0, 0, 2e-6});
  // Half of 0.5 rad is 0.25, so z is sin(0.25), about 0.247, and w is cos(0.25), about 0.969.
  // Without normalising, z would be almost zero.
  const Pose p = joint_transform(j, 0.5f).value();
  EXPECT_NEAR(p.q[2], std::sin(0.25f), 1e-6f);
  EXPECT_NEAR(p.q[3], std::cos(0.25f), 1e-6f);
  // A fixed joint ignores the angle and its axis.
  Joint fixed = revolute("f", {0, 0, 0});
  // Made fixed with the zero axis kept, which would be refused on a revolute joint.
  fixed.type = JointType::Fixed;
  fixed.origin.xyz = {0.1, 0.2, 0.3};
  // The angle of 1.0 must leave no trace: the rotation stays the exact identity and only the
  // origin is applied.
  const Pose pf = joint_transform(fixed, 1.0f).value();
  EXPECT_EQ(pf.q, (Quatf{0, 0, 0, 1}));
  EXPECT_EQ(pf.t, (Vec3f{0.1f, 0.2f, 0.3f}));
}

TEST(GloveHandModel, ChainKinematicsNeedsOneAngleEachAndKnownJoints) {
  Robot robot = builtin_robot(Handedness::Right);
  const JointMap joints = joint_map(robot).value();
  const std::vector<float> four(4, 0.1f);
  // Chain 0 is the thumb, the only one with five movable joints, so four angles are one too few.
  // The same four are accepted for the index finger below.
  auto r = chain_forward_kinematics(joints, finger_chains()[0], four);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "finger chain 'thumb_metacarpal_fixed' requires 5 angles, got 4");
  EXPECT_TRUE(chain_forward_kinematics(joints, finger_chains()[1], four).ok());

  // The coil joint is fixed and takes no angle, yet the chain runs through it, so the angle count
  // still fits and its absence is what gets reported.
  std::erase_if(robot.joints, [](const Joint& j) { return j.name == "ring_rx_coil_fixed"; });
  // The map is built again from the edited robot, and chain 3 is the ring finger.
  auto missing = chain_forward_kinematics(joint_map(robot).value(), finger_chains()[3], four);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "URDF is missing required joint 'ring_rx_coil_fixed'");
}

}  // namespace
}  // namespace kivo_sdk::algorithms
