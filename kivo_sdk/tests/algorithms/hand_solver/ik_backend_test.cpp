/*
 * Checks that the default IK backend gives the same numbers as the calibration solver called
 * directly, and that the factory behind it can be swapped. A built-in skeleton is turned into a
 * transmitter-base URDF, which is then rerooted to the wrist. Forward kinematics on the first text
 * yields coil poses, and the second one builds both solvers that receive them. The factory is
 * state of the whole process, so the test that replaces it also has to put the default back.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kivo_caliber/ik_api.hpp"
#include "kivo_caliber/skeleton.hpp"
#include "kivo_caliber/urdf_hand_model.hpp"
#include "kivo_caliber/urdf_reroot.hpp"
#include "kivo_caliber/urdf_writer.hpp"
#include "kivo_sdk/algorithms/hand_solver/ik_backend.hpp"

namespace kivo_sdk::algorithms::hand_solver {
namespace {

// A calibrated hand's URDF, transmitter-base and wrist-base.
struct HandTexts {
  // Used to compute the coil poses; the IK refuses this form.
  std::string tx_base;
  // The same hand rerooted, the form that the IK takes.
  std::string wrist_base;
};

// Each step feeds the next, and both texts are returned so that the poses and the IK describe one
// and the same hand.
HandTexts hand_texts() {
  auto model = kivo_caliber::parse_skeleton_json(kivo_caliber::builtin_skeleton_json(true));
  EXPECT_TRUE(model);
  auto tx = kivo_caliber::generate_calibrated_urdf(*model);
  EXPECT_TRUE(tx);
  auto wrist = kivo_caliber::reroot_to_wrist_base(*tx);
  EXPECT_TRUE(wrist);
  return {*tx, *wrist};
}

// The coil poses of the hand at angles a little off its rest pose.
std::array<IkEmfPose, 5> coil_frame(const std::string& tx_base) {
  auto model = kivo_caliber::UrdfHandModel::from_str(tx_base, "test");
  EXPECT_TRUE(model);
  std::array<IkEmfPose, 5> poses;
  for (std::size_t f = 0; f < 5; ++f) {
    const std::array<double, 5> angles{0.3, 0.1, 0.4, 0.2, 0.1};
    // The angles have to be set before coil_pose is read, as the pose follows from them.
    model->set_finger_angles(f, angles);
    const auto& c = model->coil_pose(f);
    const auto q = c.quaternion();
    poses[f].position = {static_cast<float>(c.p.x()), static_cast<float>(c.p.y()), static_cast<float>(c.p.z())};
    poses[f].orientation = {static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()),
                            static_cast<float>(q.w())};
    poses[f].confidence = 0.9f;
  }
  return poses;
}

TEST(IkBackend, DefaultIsTheCalibrationSolversIk) {
  const HandTexts texts = hand_texts();
  auto backend = make_ik_backend(texts.wrist_base);
  ASSERT_TRUE(backend) << backend.error();
  // The direct solver gets no such call, so the exact comparisons below also show that the pool
  // leaves the results unchanged.
  ASSERT_TRUE((*backend)->attach_parallel_pool());
  auto direct = kivo_caliber::IkApiSolver::from_urdf_str(texts.wrist_base);
  ASSERT_TRUE(direct);

  const auto poses = coil_frame(texts.tx_base);
  std::array<kivo_caliber::FingerObservation, 5> obs;
  for (std::size_t f = 0; f < 5; ++f) {
    obs[f].position = poses[f].position;
    obs[f].rotation = poses[f].orientation;
  }
  // The two solvers advance in step over five frames, so state kept between frames would show up
  // as a difference if only one of them had it.
  for (int frame = 0; frame < 5; ++frame) {
    const IkFrameResult r = (*backend)->solve(poses);
    const kivo_caliber::IkFrameSolution s = direct->solve(obs);
    EXPECT_EQ(r.joint_angles, s.joint_angles);
    EXPECT_EQ(r.quality, s.confidence);
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t l = 0; l < 4; ++l) {
        // Seven values per landmark: the quaternion first, in 0 to 3, then the position in 4 to 6.
        // The backend splits them without reordering.
        const auto& p = s.landmarks[f][l];
        EXPECT_EQ(r.frames[f][l].orientation, (std::array<float, 4>{p[0], p[1], p[2], p[3]}));
        EXPECT_EQ(r.frames[f][l].position, (std::array<float, 3>{p[4], p[5], p[6]}));
      }
    }
  }
}

// The backend hands on the solver's text as it is; HandSolver puts its own prefix in front.
TEST(IkBackend, ConstructionFailureIsTheSolversText) {
  auto backend = make_ik_backend(hand_texts().tx_base);
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error(),
            "URDF format error: expected wrist-base URDF (from CalibrationResult::urdf_xml()); inverse reroot failed");
}

// A scripted double replaces the default for the whole process until reset.
TEST(IkBackend, FactoryCanBeReplacedAndRestored) {
  // Both answers differ from the default's: the pool is refused, and every angle is 0.5.
  struct Scripted final : IkBackend {
    kivo::Result<kivo::Unit, std::string> attach_parallel_pool() override { return kivo::err(std::string("no pool")); }
    IkFrameResult solve(std::span<const IkEmfPose, 5>) override {
      IkFrameResult r;
      r.joint_angles.fill(0.5);
      return r;
    }
  };
  std::string seen;
  // The lambda holds a reference to the local seen, so it must not stay installed after this test
  // returns.
  set_ik_factory([&](std::string_view urdf) -> kivo::Result<std::unique_ptr<IkBackend>, std::string> {
    seen = urdf;
    return std::unique_ptr<IkBackend>(std::make_unique<Scripted>());
  });
  auto scripted = make_ik_backend("any text");
  // Resets before the first ASSERT, which could leave the test early. The backend already built
  // keeps working without its factory.
  set_ik_factory({});
  ASSERT_TRUE(scripted);
  EXPECT_EQ(seen, "any text");
  EXPECT_EQ((*scripted)->attach_parallel_pool().error(), "no pool");
  EXPECT_EQ((*scripted)->solve(std::array<IkEmfPose, 5>{}).joint_angles[20], 0.5);

  // The same text now reaches the real URDF check, which rejects it; the scripted factory had
  // accepted it.
  auto restored = make_ik_backend("any text");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().rfind("URDF format error: ", 0), 0u) << restored.error();
}

}  // namespace
}  // namespace kivo_sdk::algorithms::hand_solver
