/*
 * Checks the hand model built from URDF text against the skeleton model that the text was written
 * from. Loading comes first, with the hands that must be refused. Then random angles are set
 * finger by finger, and coil poses, Jacobians and landmarks are compared with the model's own
 * kinematics or with finite differences. The calls have an order: set_finger_angles fixes the
 * state that coil_pose, coil_jacobian and joint_position report, while landmark_poses takes its
 * angles as an argument. The last test writes cases to a file for an outside comparison.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/urdf_hand_model.hpp"
#include "kivo_testing/caliber/caliber_test_models.hpp"
#include "kivo_testing/caliber/urdf_hand_fixtures.hpp"

namespace kivo_caliber {
namespace {

UrdfHandModel load_text(const std::string& text) {
  auto m = UrdfHandModel::from_str(text, "test");
  // A text that fails to load ends the calling test with the loader's message, instead of an empty
  // result being dereferenced.
  if (!m) throw std::runtime_error(m.error());
  return std::move(*m);
}

struct LoadFailure {
  const char* what;
  std::string_view from;
  std::string_view to;
  const char* message;
};

TEST(UrdfHandModel, RefusesHandsItCannotDrive) {
  const std::string base = testing::tx_base_urdf(testing::document_model(true));
  // Each case breaks one thing in a hand that loads. The thumb has five movable joints and the
  // other fingers four, with five as the limit. A movable thumb tip therefore makes six and
  // exceeds the limit, while a fixed thumb_cmc_abd leaves four, which is within the limit but
  // wrong for a thumb.
  const LoadFailure cases[] = {
      {"coil joint renamed", R"(name="ring_rx_coil_fixed")", R"(name="ring_rx_coil")",
       "URDF missing joint 'ring_rx_coil_fixed'"},
      {"landmark renamed", R"(name="index_finger_pip")", R"(name="index_finger_pip_x")",
       "URDF missing landmark joint 'index_finger_pip'"},
      {"tip renamed", R"(name="pinky_tip_fixed")", R"(name="pinky_tip")", "URDF missing joint 'pinky_tip_fixed'"},
      {"six movable joints", R"(<joint name="thumb_tip_fixed" type="fixed">)",
       R"(<joint name="thumb_tip_fixed" type="revolute"><limit lower="-1" upper="1" effort="1" velocity="1"/>)",
       "finger chain has 6 DOF, maximum supported is 5"},
      {"thumb with four", R"(<joint name="thumb_cmc_abd" type="revolute">)",
       R"(<joint name="thumb_cmc_abd" type="fixed">)", "finger chain 'thumb' has 4 DOF, expected 5"},
      {"finger with five", R"(<joint name="middle_finger_tip_fixed" type="fixed">)",
       R"(<joint name="middle_finger_tip_fixed" type="continuous">)", "finger chain 'middle' has 5 DOF, expected 4"},
      {"no wrist joint", R"(name="emf_tx_to_wrist")", R"(name="emf_tx_wrist")", "URDF missing joint 'emf_tx_to_wrist'"},
  };
  for (const auto& c : cases) {
    auto m = UrdfHandModel::from_str(testing::replace_once(base, c.from, c.to), "test");
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error(), c.message) << c.what;
  }
  // The unedited text has to load, otherwise the refusals above could come from something other
  // than the edits.
  EXPECT_TRUE(UrdfHandModel::from_str(base, "test"));
}

TEST(UrdfHandModel, LoadReportsTheFileAndTheReader) {
  auto missing = UrdfHandModel::load("/nonexistent/hand.urdf");
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix. What follows the colon is the reader's own wording
  // and is left open.
  EXPECT_EQ(missing.error().rfind("Failed to load URDF /nonexistent/hand.urdf: ", 0), 0u) << missing.error();

  const auto path = std::filesystem::path(::testing::TempDir()) / "urdf_hand_model_bad.urdf";
  // The stream is a temporary, so the file is closed at the end of this statement, before load
  // opens it. The joint element has no end tag, which makes the text malformed XML.
  std::ofstream(path) << "<robot name=\"x\"><joint name=\"j\" type=\"fixed\"></robot>";
  auto bad = UrdfHandModel::load(path.string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Failed to load URDF " + path.string() + ": ", 0), 0u) << bad.error();

  std::ofstream(path, std::ios::trunc) << testing::tx_base_urdf(testing::document_model(false));
  auto good = UrdfHandModel::load(path.string());
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->finger_dof(0), 5u);
  for (std::size_t f = 1; f < 5; ++f) EXPECT_EQ(good->finger_dof(f), 4u);
  std::filesystem::remove(path);
}

// The written URDF of a model drives the same coil as the model's own finger
// chains (millimetres there, metres here; the text keeps ten decimals).
TEST(UrdfHandModel, CoilPoseMatchesTheModelsFingerChains) {
  std::mt19937_64 rng(58);
  const HandModel model = testing::random_model(rng);
  UrdfHandModel urdf = load_text(testing::tx_base_urdf(model));
  double worst_p = 0, worst_r = 0;
  for (int set = 0; set < 1000; ++set) {
    // One vector holds the angles of the whole hand, and finger_theta picks out the part that
    // belongs to finger f.
    const std::vector<double> theta = testing::random_angles(rng);
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      const auto angles = finger_theta(f, theta);
      urdf.set_finger_angles(f, angles);
      const FingerFk fk = finger_fk(model, f, angles);
      // The largest deviation over all sets is kept and tested once at the end, so a failure
      // prints one worst value instead of thousands of lines.
      worst_p = std::max(worst_p, (urdf.coil_pose(f).p - fk.coil().p / 1000.0).cwiseAbs().maxCoeff());
      worst_r = std::max(worst_r, (urdf.coil_pose(f).r - fk.coil().r).cwiseAbs().maxCoeff());
      // The tip joint sits at the model's fingertip.
      worst_p = std::max(worst_p,
                         (urdf.joint_position(f, urdf.chain(f).tip_index) - fk.tip().p / 1000.0).cwiseAbs().maxCoeff());
    }
  }
  // Ten decimals round a length or angle by up to 5e-11. Several such errors add up along a chain,
  // and 1e-9 leaves room for them.
  EXPECT_LT(worst_p, 1e-9);
  EXPECT_LT(worst_r, 1e-9);
}

TEST(UrdfHandModel, JacobianMatchesCentralDifferences) {
  std::mt19937_64 rng(7);
  UrdfHandModel urdf = load_text(testing::tx_base_urdf(testing::random_model(rng)));
  // With this step the error of a central difference is of the order h squared, about 1e-12, and
  // the rounding error about 1e-16 / 1e-6 = 1e-10. The tolerance of 1e-8 lies above both.
  const double h = 1e-6;
  for (int set = 0; set < 20; ++set) {
    const std::vector<double> theta = testing::random_angles(rng);
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      std::vector<double> q(finger_theta(f, theta).begin(), finger_theta(f, theta).end());
      urdf.set_finger_angles(f, q);
      const CoilJacobianMatrix jac = urdf.coil_jacobian(f);
      // The Jacobian and the pose are taken by value at the unshifted angles, because the calls in
      // the loop below change the finger's state.
      const RigidTransform at = urdf.coil_pose(f);
      for (std::size_t k = 0; k < q.size(); ++k) {
        std::vector<double> plus = q, minus = q;
        plus[k] += h;
        minus[k] -= h;
        urdf.set_finger_angles(f, plus);
        const RigidTransform a = urdf.coil_pose(f);
        urdf.set_finger_angles(f, minus);
        const RigidTransform b = urdf.coil_pose(f);
        const Eigen::Vector3d dp = (a.p - b.p) / (2 * h);
        // Angular velocity in the root frame: vee of dR/dq R^T.
        const Eigen::Matrix3d w = (a.r - b.r) / (2 * h) * at.r.transpose();
        // For small steps w is close to a skew matrix, whose entries (2,1), (0,2) and (1,0) are
        // the x, y and z of the angular velocity.
        const Eigen::Vector3d dw(w(2, 1), w(0, 2), w(1, 0));
        EXPECT_LT((jac.block<3, 1>(0, k) - dp).norm(), 1e-8) << "finger " << f << " joint " << k;
        EXPECT_LT((jac.block<3, 1>(3, k) - dw).norm(), 1e-8) << "finger " << f << " joint " << k;
      }
      if (q.size() == 4) {
        // The matrix has room for five joints. For a finger with four, the last column has to be
        // exactly zero, not merely small.
        EXPECT_TRUE(jac.col(4).isZero(0.0));
      }
      urdf.set_finger_angles(f, q);
    }
  }
}

TEST(UrdfHandModel, LandmarksAreInTheWristFrameAndLeaveTheCacheAlone) {
  std::mt19937_64 rng(11);
  const HandModel model = testing::random_model(rng);
  UrdfHandModel urdf = load_text(testing::tx_base_urdf(model));
  const std::vector<double> theta = testing::random_angles(rng);
  const std::vector<double> other = testing::random_angles(rng);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    urdf.set_finger_angles(f, finger_theta(f, theta));
    const RigidTransform coil = urdf.coil_pose(f);
    // The same angles are passed as were set above, so the landmarks can be compared with the
    // joint positions of the current state.
    const auto same = urdf.landmark_poses(f, finger_theta(f, theta));
    for (std::size_t l = 0; l < 4; ++l) {
      const Eigen::Vector3d world = urdf.joint_position(f, urdf.chain(f).landmark_index[l]);
      // joint_position answers in the URDF's root frame, the transmitter. The wrist's inverse
      // carries the point over as R x + p.
      const Eigen::Vector3d in_wrist = urdf.wrist_inverse().r * world + urdf.wrist_inverse().p;
      EXPECT_LT((same[l].p - in_wrist).norm(), 1e-12) << "finger " << f << " landmark " << l;
    }
    // The fourth landmark is the tip: the model's fingertip in the hand frame.
    const auto frames = finger_frames_in_hand(model, f, finger_theta(f, other));
    // These angles differ from the ones set above, so any state that landmark_poses left behind
    // would show in the coil pose below.
    const auto moved = urdf.landmark_poses(f, finger_theta(f, other));
    EXPECT_LT((moved[3].p - frames[4].p / 1000.0).norm(), 1e-9) << "finger " << f;
    EXPECT_LT((moved[3].r - frames[4].r).cwiseAbs().maxCoeff(), 1e-9) << "finger " << f;
    // Compared for exact equality: the coil pose has to be the very one stored before, not one
    // computed anew to within rounding.
    EXPECT_EQ(urdf.coil_pose(f).p, coil.p);
    EXPECT_EQ(urdf.coil_pose(f).r, coil.r);
  }
}

TEST(UrdfHandModel, ShortAngleSliceIsACallersFault) {
  UrdfHandModel urdf = load_text(testing::tx_base_urdf(testing::document_model(true)));
  // Four angles are one short for the thumb but right for the index finger, so the same array
  // serves both outcomes.
  const std::array<double, 4> four{};
  // A wrong number of angles is thrown as a logic error, unlike a bad URDF, which comes back as an
  // error value.
  EXPECT_THROW(urdf.set_finger_angles(0, four), std::logic_error);
  EXPECT_THROW((void)urdf.landmark_poses(0, four), std::logic_error);
  EXPECT_NO_THROW(urdf.set_finger_angles(1, four));
}

// The data side of the PyKDL comparison (tests/reference/urdf_hand_pykdl.py):
// with KIVO_CALIBER_REFERENCE_OUT set, writes a URDF, random angles and the
// coil pose of every finger for the script to rebuild from the URDF in KDL.
TEST(UrdfHandModelReference, WriteCasesForPyKdl) {
  const char* out = std::getenv("KIVO_CALIBER_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "run by urdf_hand_pykdl.py";
  std::mt19937_64 rng(4321);
  // The text that is loaded here is also the text written to the file, so both sides start from
  // the same rounded digits.
  const std::string text = testing::tx_base_urdf(testing::random_model(rng));
  UrdfHandModel urdf = load_text(text);
  nlohmann::json cases = nlohmann::json::array();
  for (int set = 0; set < 1000; ++set) {
    const std::vector<double> theta = testing::random_angles(rng);
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      const auto angles = finger_theta(f, theta);
      urdf.set_finger_angles(f, angles);
      const RigidTransform& c = urdf.coil_pose(f);
      nlohmann::json rows = nlohmann::json::array();
      // The matrix is written out row by row by index, so the file does not depend on how Eigen
      // stores it.
      for (int r = 0; r < 3; ++r) rows.push_back(nlohmann::json::array({c.r(r, 0), c.r(r, 1), c.r(r, 2)}));
      cases.push_back({{"finger", f},
                       {"angles", std::vector<double>(angles.begin(), angles.end())},
                       {"p", {c.p.x(), c.p.y(), c.p.z()}},
                       {"r", rows}});
    }
  }
  std::ofstream file(out);
  // The braces of key and value pairs make one object, with the URDF text beside the list of
  // cases.
  file << nlohmann::json{{"urdf", text}, {"cases", cases}}.dump(1);
  ASSERT_TRUE(file.good());
}

}  // namespace
}  // namespace kivo_caliber
