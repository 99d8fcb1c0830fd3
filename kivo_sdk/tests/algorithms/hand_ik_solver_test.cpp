/*
 * Checks how the solver obtains the fixed wrist-to-transmitter pose from URDF text. A model that
 * lacks the joint still loads, with an identity pose and a warning, while text that can't be
 * parsed gives an error.
 */
#include "kivo_sdk/algorithms/hand_ik_solver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/model/builtin_models.hpp"

namespace kivo_sdk::algorithms {
namespace {

using kivo::log::Level;

// Builds the smallest robot with a transmitter joint. The origin element is inserted as given.
std::string urdf_with_tx(const char* origin) {
  return std::string(R"(<robot name="h"><link name="wrist"/><link name="emf_tx_base"/>)") +
         R"(<joint name="emf_tx_base_fixed" type="fixed"><parent link="wrist"/><child link="emf_tx_base"/>)" + origin +
         "</joint></robot>";
}

TEST(HandIk, TransmitterJointOfTheBuiltInModels) {
  // Indexed by the side's enum value, so the order must match it. The transmitter sits at mirrored
  // y on the two hands.
  const float ys[] = {0.03f, -0.03f};  // left, right
  for (Handedness side : {Handedness::Left, Handedness::Right}) {
    auto ik = HandIk::from_urdf(devices::kivo_glove::model::builtin_hand_urdf(side));
    ASSERT_TRUE(ik.ok());
    const Pose& p = ik.value().wrist_to_emf_tx();
    EXPECT_EQ(p.t, (Vec3f{0.0f, ys[static_cast<int>(side)], -0.045f}));
    EXPECT_EQ(p.q, (Quatf{0, 0, 0, 1}));
  }
}

TEST(HandIk, OriginRotationIsRollPitchYaw) {
  // A yaw of 90° alone: half of it is 45°, so z and w are both the square root of 0.5, about
  // 0.7071.
  auto ik = HandIk::from_urdf(urdf_with_tx(R"(<origin xyz="1 2 3" rpy="0 0 1.5707963267948966"/>)"));
  ASSERT_TRUE(ik.ok());
  const Pose& p = ik.value().wrist_to_emf_tx();
  EXPECT_EQ(p.t, (Vec3f{1, 2, 3}));
  const float h = std::sqrt(0.5f);
  EXPECT_NEAR(p.q[2], h, 1e-7f);
  EXPECT_NEAR(p.q[3], h, 1e-7f);
}

TEST(HandIk, MissingJointGivesIdentityWithAWarning) {
  // Must exist before the model is loaded, since the warning is logged during that call.
  kivo::log::ScopedCapture capture;
  auto ik = HandIk::from_urdf(R"(<robot name="h"><link name="wrist"/></robot>)");
  ASSERT_TRUE(ik.ok());
  EXPECT_EQ(ik.value().wrist_to_emf_tx().t, (Vec3f{0, 0, 0}));
  EXPECT_EQ(ik.value().wrist_to_emf_tx().q, (Quatf{0, 0, 0, 1}));
  EXPECT_TRUE(capture->contains(Level::Warn, kHandIkTarget,
                                "hand_ik: URDF missing 'emf_tx_base_fixed' joint, using identity wrist→emf_tx "
                                "(downstream tf_static / tip_poses will be wrong)"));
}

TEST(HandIk, TextThatIsNotAUrdfIsAnInternalError) {
  auto ik = HandIk::from_urdf("not xml");
  ASSERT_FALSE(ik.ok());
  const auto* internal = ik.error().get_if<SdkError::Internal>();
  ASSERT_NE(internal, nullptr);
  // Finding the prefix at position 0 tests how the message starts, leaving the parser's own
  // wording after it open.
  EXPECT_EQ(internal->message.rfind("Failed to parse URDF string: ", 0), 0u) << internal->message;
}

}  // namespace
}  // namespace kivo_sdk::algorithms
